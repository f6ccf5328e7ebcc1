#!/usr/bin/env bash
# Runs one command in a private mount namespace where the hub's fixed paths are the
# simulation's: /tmp, /dev, /usr/back and the GPIO folder are stand-ins under one
# folder, so the programs keep every path and shell command they use on the hub and
# nothing touches the host's /dev, /tmp or /usr. As root a plain mount namespace; as
# an ordinary user a user namespace that maps the user to root inside it.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: hubns.sh [--root DIR] [--bin DIR]... [--keep PATH]... -- COMMAND [ARG...]

Runs COMMAND in a private mount namespace with the hub's fixed paths replaced:
  /tmp              DIR/tmp          (/tmp/uplinkd, /tmp/QRPX305.bin, ...)
  /dev              a fresh tmpfs with the host's null, zero, full, random,
                    urandom and tty, a private pts instance, shm, the fd links
  /usr/back         DIR/usr-back     (the rest of /usr is the host's)
  /sys/class/gpio   DIR/gpio         (when the host has that folder)
PATH starts with every --bin DIR, then DIR/bin. HUBNS_ROOT=DIR is exported.
The command runs in a pid namespace of its own too: whatever it starts ends with
it. SIGTERM, SIGINT or SIGHUP to this script reach the command as SIGTERM.

  --root DIR   the stand-ins' folder, made when missing and kept afterwards;
               without it a new folder under /var/tmp is used and removed
  --bin DIR    a folder of stand-in tools put early on PATH (repeatable)
  --keep PATH  a host path under /tmp that stays reachable inside (repeatable);
               DIR, the --bin folders and the socket folders of HUB_BUS_URL and
               HUB_CLOUD_URL are kept without asking
  -h           this help

Exit status: COMMAND's, or 2 for a usage error, 3 when the namespace cannot be made.
EOF
}

usage_error() { echo "hubns.sh: $* (try -h)" >&2; exit 2; }
root=
bins=()
keeps=()
while [ $# -gt 0 ]; do
    case "$1" in
        --root|--bin|--keep)
            [ $# -ge 2 ] && [ -n "$2" ] && [ "$2" != -- ] || usage_error "$1 needs a value" ;;
    esac
    case "$1" in
        --root)
            [ ! -e "$2" ] || [ -d "$2" ] || usage_error "--root $2 is not a folder"
            root=$2; shift 2 ;;
        --bin)
            [ -d "$2" ] || usage_error "--bin $2 is not a folder"
            bins+=("$(cd "$2" && pwd)"); shift 2 ;;
        --keep) keeps+=("$2"); shift 2 ;;
        -h|--help) usage; exit 0 ;;
        --) shift; break ;;
        *) usage_error "unknown argument '$1'" ;;
    esac
done
[ $# -gt 0 ] || usage_error "no command given"

# mount --move, tolerant of mount(8) in a user namespace, which reports a failure
# after the move has taken place (a step after it is refused): the move counts.
move_over() { # STAGE TARGET PATH-THAT-PROVES-IT
    mount --move "$1" "$2" 2>/dev/null || [ -e "$3" ] ||
        { echo "hubns.sh: cannot cover $2" >&2; exit 3; }
}

# Waits until process PID has ended, its exit status in rc: a trapped signal cuts a
# wait short while the process still runs (and, under set -e, a failing wait must
# not end this script, or the namespace with it, before the command has stopped).
wait_out() { # PID
    while :; do
        rc=0
        wait "$1" || rc=$?
        kill -0 "$1" 2>/dev/null || break
    done
}

# Inside the namespace: lay out the stand-ins, then become the command.
if [ "${HUBNS_INNER:-}" = 1 ]; then
    unset HUBNS_INNER
    # Every stand-in is built aside and then moved or bound over its path in one
    # step: a covered host mount cannot be bound from afterwards, and while /usr is
    # covered mount and mkdir would be missing.

    # /usr: a tmpfs holding every host entry again, plus back/.
    stage="$root/.usr"
    mkdir -p "$stage"
    mount -t tmpfs -o mode=0755 hubns-usr "$stage"
    for e in /usr/*; do
        name=${e##*/}
        if [ -L "$e" ]; then
            ln -s "$(readlink "$e")" "$stage/$name"
        elif [ -d "$e" ]; then
            mkdir "$stage/$name" && mount --bind "$e" "$stage/$name"
        else
            : >"$stage/$name" && mount --bind "$e" "$stage/$name"
        fi
    done
    mkdir "$stage/back"
    mount --bind "$root/usr-back" "$stage/back"
    move_over "$stage" /usr /usr/back

    # /dev: the device nodes a program needs, nothing of the host's hardware.
    # Pseudo-terminals from an instance of our own: the host's ptmx would hand out
    # terminals of the host's instance, which this /dev cannot name.
    stage="$root/.dev"
    mkdir -p "$stage"
    mount -t tmpfs -o mode=0755 hubns-dev "$stage"
    for n in null zero full random urandom tty; do
        : >"$stage/$n"
        mount --bind "/dev/$n" "$stage/$n"
    done
    mkdir "$stage/pts" "$stage/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 hubns-pts "$stage/pts"
    mount -t tmpfs -o mode=1777 hubns-shm "$stage/shm"
    ln -s pts/ptmx "$stage/ptmx"
    ln -s /proc/self/fd "$stage/fd"
    ln -s /proc/self/fd/0 "$stage/stdin"
    ln -s /proc/self/fd/1 "$stage/stdout"
    ln -s /proc/self/fd/2 "$stage/stderr"
    move_over "$stage" /dev /dev/pts/ptmx

    if [ -d /sys/class/gpio ]; then
        mount --bind "$root/gpio" /sys/class/gpio 2>/dev/null ||
            echo "hubns.sh: /sys/class/gpio stays the host's (cannot cover it here)" >&2
    fi

    # /tmp: the folders the command needs from the host's /tmp come back at their
    # own paths inside the new one; shortest first, and one inside a folder already
    # back comes with it.
    kept=()
    while IFS= read -r k; do
        case "$k" in /tmp/?*) ;; *) continue ;; esac
        [ -e "$k" ] || continue
        for done_k in "${kept[@]}"; do
            case "$k/" in "$done_k"/*) continue 2 ;; esac
        done
        inner="$root/tmp/${k#/tmp/}"
        if [ -d "$k" ]; then mkdir -p "$inner"; else mkdir -p "${inner%/*}" && : >"$inner"; fi
        mount --bind "$k" "$inner"
        kept+=("$k")
    done < <(for k in "$root" "${bins[@]}" "${keeps[@]}"; do printf '%s\t%s\n' "${#k}" "$k"; done |
             sort -n | cut -f2-)
    mount --rbind "$root/tmp" /tmp

    path=
    for b in "${bins[@]}"; do path+="$b:"; done
    export PATH="$path$root/bin:$PATH"
    export HUBNS_ROOT="$root"
    cd "$root"
    # This shell is the namespace's first process: it stays, so that a signal to it
    # reaches the command (a first process ignores what it does not handle) and so
    # that everything the command left behind ends with it.
    "$@" &
    child=$!
    trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
    wait_out "$child"
    exit $rc
fi

# Outside: make the folder, then run this script again inside a new namespace.
made=
if [ -z "$root" ]; then
    root=$(mktemp -d /var/tmp/hubns.XXXXXX)
    made=yes
fi
{ mkdir -p "$root" && mkdir -p "$root/tmp" "$root/usr-back" "$root/gpio" "$root/bin" && chmod 1777 "$root/tmp"; } 2>/dev/null ||
    usage_error "--root $root: cannot make the stand-ins' folders there"
root=$(cd "$root" && pwd)

# Socket folders of the bus and the cloud must stay reachable from inside.
for url in "${HUB_BUS_URL:-}" "${HUB_CLOUD_URL:-}"; do
    case "$url" in unix:/tmp/*) keeps+=("$(dirname "${url#unix:}")") ;; esac
done
# A checkout or a build tree under the host's /tmp stays reachable too: this
# script's own checkout, the trees CTest names, and the folder under /tmp of every
# path on the command line (a program of a build there, say).
keeps+=("$(cd "$(dirname "$0")/../.." && pwd)")
for k in "${HUB_SOURCE_DIR:-}" "${HUB_BINARY_DIR:-}" "$@"; do
    case "$k" in
        /tmp/?*)
            top=${k#/tmp/}
            top=/tmp/${top%%/*}
            [ ! -d "$top" ] || keeps+=("$top") ;;
    esac
done

# A pid namespace too: when the command ends, nothing it started outlives it. The
# namespace's first process gets SIGTERM when unshare ends, and unshare (which
# ignores TERM) SIGKILL when this script ends, however it ends.
ns=(unshare --mount --propagation private --pid --fork --kill-child=SIGTERM --mount-proc)
if [ "$(id -u)" -ne 0 ]; then
    ns=(unshare --user --map-root-user "${ns[@]:1}")
fi
ns=(setpriv --pdeathsig KILL "${ns[@]}")
args=(--root "$root")
for b in "${bins[@]}"; do args+=(--bin "$b"); done
for k in "${keeps[@]}"; do args+=(--keep "$k"); done

set +e
if ! "${ns[@]}" true 2>/dev/null; then
    echo "hubns.sh: cannot make a private mount namespace here (${ns[*]})" >&2
    rc=3
else
    HUBNS_INNER=1 "${ns[@]}" "$0" "${args[@]}" -- "$@" &
    ns_pid=$!
    # unshare itself ignores TERM while it waits: tell the namespace's first process.
    trap 'pkill -TERM -P "$ns_pid" 2>/dev/null' TERM INT HUP
    wait_out "$ns_pid"
fi
set -e
if [ -n "$made" ]; then rm -rf "$root"; fi
exit $rc
