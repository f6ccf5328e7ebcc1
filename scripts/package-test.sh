#!/usr/bin/env bash
# shellcheck disable=SC2015 # "check && pass || fail" is meant: pass only prints.
# Checks the hub's Debian package (made by `cmake --build --preset armel-release
# --target package`):
# - control: name, Architecture armel, Depends on what the ELFs link and the broker,
#   maintainer scripts, every file under /etc a conffile;
# - contents: the layout (programs in /usr/bin, configuration in /etc/hub, the
#   start-up script, owner-only /var/lib/hub, /usr/back), nothing outside it, no
#   private key;
# - what it lacks, as warnings: no trusted key, a missing built-in image;
# - every ELF is 32-bit ARM, EABI5, soft-float, ARMv5TE, and holds no path of the
#   tree it was built from;
# - unpacked into a throw-away root (dpkg -x) with the armel libraries beside it,
#   every program runs under qemu-arm and prints its banner or help; the services'
#   banners carry the package's version and the build time (SOURCE_DATE_EPOCH's when
#   set), and imgkeeper says at start that it has no key;
# - as root: dpkg installs it into a throw-away root (maintainer scripts included:
#   the state folder's rights) and purges it again;
# - lintian, where installed, reports no error.
#
#   scripts/package-test.sh [PACKAGE.deb]   (default: the one in build/armel-release)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-}
if [ -z "$deb" ]; then
    deb=$(find "$top/build/armel-release" -maxdepth 1 -name 'thermostat-hub_*_armel.deb' -printf '%T@ %p\n' 2>/dev/null |
        sort -rn | head -1 | cut -d' ' -f2-)
fi
[ -n "$deb" ] && [ -f "$deb" ] || { echo "package-test: no package; build it: cmake --build --preset armel-release --target package" >&2; exit 1; }
sysroot=${HUB_SYSROOT:-$top/build/armel-sysroot}
crosslib=/usr/arm-linux-gnueabi/lib

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
warnings=0
warn() {
    echo "WARNING: $*"
    warnings=$((warnings + 1))
}

echo "== $deb"

# --- control ---------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = thermostat-hub ] && pass "Package thermostat-hub" || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = armel ] && pass "Architecture armel" || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
declare -A depends_on
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
    name=$(echo "$item" | sed 's/^ *//; s/[ (].*//')
    depends_on[$name]=1
done
for p in libc6 libcjson1 libmosquitto1 libssl3 mosquitto; do
    [ -n "${depends_on[$p]:-}" ] && pass "Depends on $p" || fail "Depends lacks $p ($depends)"
done

mkdir -p "$work/control"
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] && pass "maintainer script $script" || fail "no executable $script"
done
grep -q 'chmod 0700' "$work/control/postinst" && pass "postinst makes the state folder owner-only" || fail "postinst sets no owner-only rights"

# --- contents --------------------------------------------------------------
dpkg-deb --contents "$deb" | awk '{ print $1, $NF }' | sed 's| \./| /|' >"$work/contents"
has() { # has MODE-PATTERN PATH
    grep -qE "^$1 $2\$" "$work/contents"
}
for prog in uplinkd upcmd upver upflash upalive uplayout; do
    has '-rwxr-xr-x' "/usr/bin/$prog" && pass "/usr/bin/$prog" || fail "/usr/bin/$prog missing"
done
for conf in hub-broker.conf hub.conf; do
    has '-rw-r--r--' "/etc/hub/$conf" && pass "/etc/hub/$conf" || fail "/etc/hub/$conf missing"
done
has '-rwxr-xr-x' /etc/init.d/S90hub && pass "/etc/init.d/S90hub" || fail "/etc/init.d/S90hub missing"
has '-rwxr-xr-x' /etc/watchdog.d/thermostat-hub && pass "/etc/watchdog.d/thermostat-hub" || fail "/etc/watchdog.d/thermostat-hub missing"
has 'drwx------' /var/lib/hub/ && pass "/var/lib/hub/ owner-only" || fail "/var/lib/hub/ missing or not owner-only"
has 'd[rwx-]+' /usr/back/ && pass "/usr/back/" || fail "/usr/back/ missing"
has '-rw-r--r--' /usr/share/doc/thermostat-hub/copyright && pass "copyright" || fail "no copyright file"
outside=$(awk '{ print $2 }' "$work/contents" |
    grep -vE '^/$|^/(etc|usr|var|var/lib|usr/share|usr/share/doc)/$|^/etc/hub/|^/etc/init\.d/|^/etc/watchdog\.d/|^/usr/bin/|^/usr/back/|^/var/lib/hub/$|^/usr/share/doc/thermostat-hub/' || true)
[ -z "$outside" ] && pass "nothing outside the layout" || fail "outside the layout: $outside"
while read -r f; do
    grep -qx "$f" "$work/control/conffiles" && pass "conffile $f" || fail "$f is no conffile"
done < <(awk '$2 ~ /^\/etc\// && $1 ~ /^-/ { print $2 }' "$work/contents")

# --- unpacked: ELF checks --------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
if grep -rlq 'PRIVATE KEY' "$root"; then
    fail "a private key is in the package: $(grep -rl 'PRIVATE KEY' "$root")"
else
    pass "no private key"
fi
if [ -e "$root/etc/hub/ota-pub.pem" ]; then
    grep -q 'BEGIN PUBLIC KEY' "$root/etc/hub/ota-pub.pem" && pass "ota-pub.pem is a public key" || fail "ota-pub.pem is no PEM public key"
else
    warn "no trusted key in the package (built without -DHUB_OTA_PUBKEY_FILE): imgkeeper refuses every update package unless the hub's image brings /etc/hub/ota-pub.pem"
fi
for image in QRPX305_encrypted.bin ncp_hw.gbl; do
    [ -e "$root/usr/back/$image" ] ||
        warn "no built-in image /usr/back/$image (HUB_MCU_IMAGE, HUB_NCP_IMAGE): imgkeeper's start-up check cannot restore from it"
done

# Library name -> the package that brings it (Debian 12, armel).
declare -A lib_package=(
    [libc.so.6]=libc6 [libm.so.6]=libc6 [libpthread.so.0]=libc6 [libdl.so.2]=libc6 [librt.so.1]=libc6
    [ld-linux.so.3]=libc6 [libgcc_s.so.1]=libgcc-s1 [libstdc++.so.6]=libstdc++6 [libatomic.so.1]=libatomic1
    [libcjson.so.1]=libcjson1 [libmosquitto.so.1]=libmosquitto1
    [libssl.so.3]=libssl3 [libcrypto.so.3]=libssl3
)
elves=()
while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        elves+=("$f")
    fi
done < <(find "$root" -type f -print0)
[ ${#elves[@]} -gt 0 ] || fail "no ELF in the package"
for f in "${elves[@]}"; do
    rel=${f#"$root"}
    header=$(readelf -h "$f")
    attrs=$(readelf -A "$f")
    if grep -q 'Class:.*ELF32' <<<"$header" && grep -q 'Machine:.*ARM' <<<"$header" &&
        grep -q 'Flags:.*Version5 EABI' <<<"$header" && grep -q 'Flags:.*soft-float ABI' <<<"$header" &&
        grep -q 'Tag_CPU_arch: v5TE' <<<"$attrs" && ! grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs"; then
        pass "$rel: ARM EABI5 soft-float, ARMv5TE"
    else
        fail "$rel is not ARM EABI5 soft-float ARMv5TE: $(grep -E 'Machine|Flags' <<<"$header" | tr -s ' ' | tr '\n' ';')"
    fi
    if grep -qF "$top/" "$f"; then
        fail "$rel holds a path of the tree it was built from: $(grep -aoF "$top/" "$f" | head -1)"
    fi
    for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        p=${lib_package[$lib]:-}
        if [ -z "$p" ]; then
            fail "$rel needs $lib, which no known package brings: add it to Depends and here"
        elif [ -z "${depends_on[$p]:-}" ]; then
            fail "$rel needs $lib from $p, not in Depends"
        fi
    done
done

# --- unpacked: the programs run under qemu-arm -----------------------------
# The root gets the cross C library and the armel sysroot's libraries, as links.
link_libs() { # link_libs FROM TO
    mkdir -p "$2"
    for lib in "$1"/*.so*; do
        [ -e "$lib" ] || continue
        [ -e "$2/$(basename "$lib")" ] || ln -s "$(readlink -f "$lib")" "$2/$(basename "$lib")"
    done
}
link_libs "$crosslib" "$root/lib"
link_libs "$sysroot/usr/lib/arm-linux-gnueabi" "$root/usr/lib/arm-linux-gnueabi"
[ -d "$sysroot/lib/arm-linux-gnueabi" ] && link_libs "$sysroot/lib/arm-linux-gnueabi" "$root/lib/arm-linux-gnueabi"

# program | arguments | text its output must hold. The clients print their usage
# and stop at their start-up check; the bus services print their banner first.
rows=(
    "uplinkd|-h|Set Path of UNIX Domain Socket"
    "upcmd|-h|-P /path/to/unix/socket"
    "upver|-h|-P /path/to/unix/socket"
    "upflash|-h|-o otaPath"
    "upalive|-h|-t waitMs"
    "uplayout||sizeof(Sensor_t)"
    "zonekeeper||Version :"
    "imgkeeper||Version :"
    "cobridge||Version :"
)
declare -A checked outputs
mkdir -p "$work/state"
run_arm() { # run_arm PROGRAM ARGS... : output, at most 10 s
    (cd "$work" && HUB_BUS_URL=unix:$work/no-bus.sock HUB_STATE_DIR=$work/state HUB_OTA_PUBKEY=$work/none.pem \
        timeout 10 qemu-arm -L "$root" "$root/usr/bin/$1" "${@:2}" </dev/null || true) 2>&1
}
for row in "${rows[@]}"; do
    IFS='|' read -r prog args want <<<"$row"
    [ -x "$root/usr/bin/$prog" ] || continue
    checked[$prog]=1
    # shellcheck disable=SC2086 # args are words
    out=$(run_arm "$prog" $args)
    outputs[$prog]=$out
    if grep -qF -- "$want" <<<"$out"; then
        pass "qemu-arm: $prog ${args:+$args }prints \"$want\""
    else
        fail "qemu-arm: $prog ${args:+$args }did not print \"$want\": $(head -5 <<<"$out")"
    fi
done
# The services' banners: the package's version (one place for both), the build time.
version=$(field Version)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    built=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d-%H:%M:%S)
else
    built='[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}'
fi
if [ -x "$root/usr/bin/imgkeeper" ]; then
    out=${outputs[imgkeeper]:-}
    grep -qF "Version :$version " <<<"$out" && pass "imgkeeper's version is the package's ($version)" ||
        fail "imgkeeper's version is not the package's $version: $(grep 'Version :' <<<"$out")"
    grep -q 'no trusted key .*: every update package will be refused' <<<"$out" &&
        pass "imgkeeper says at start that it has no key" || fail "imgkeeper said nothing of its missing key: $(head -5 <<<"$out")"
fi
for prog in zonekeeper imgkeeper cobridge; do
    [ -x "$root/usr/bin/$prog" ] || continue
    out=${outputs[$prog]:-}
    grep -qE "^Built time :$built " <<<"$out" && pass "$prog: $(grep -m1 'Built time' <<<"$out" | tr -d '\r')" ||
        fail "$prog's build time is not $built: $(grep 'Built time' <<<"$out")"
done

for f in "$root"/usr/bin/*; do
    prog=$(basename "$f")
    [ -z "${checked[$prog]:-}" ] || continue
    out=$(run_arm "$prog" -h)
    if [ -n "$out" ] && ! grep -q 'error while loading shared libraries' <<<"$out"; then
        pass "qemu-arm: $prog -h prints something"
    else
        fail "qemu-arm: $prog -h printed nothing or did not load: $(head -3 <<<"$out")"
    fi
done

# --- installed by dpkg into a throw-away root ------------------------------
if [ "$(id -u)" -eq 0 ]; then
    dpkgroot=$work/dpkgroot
    mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates"
    touch "$dpkgroot/var/lib/dpkg/status" "$dpkgroot/var/lib/dpkg/available"
    # Outside the root, the scripts see it as DPKG_ROOT; the dependencies are the
    # hub's image's business, not this root's.
    dpkg_root() {
        dpkg --root="$dpkgroot" --log="$work/dpkg-root.log" --force-script-chrootless --force-depends --force-architecture "$@" >"$work/dpkg.log" 2>&1
    }
    if dpkg_root -i "$deb"; then
        pass "dpkg --root installs it"
        if [ ! -e "$root/etc/hub/ota-pub.pem" ]; then
            grep -q 'warning: no trusted key' "$work/dpkg.log" && pass "postinst warns that the key is missing" ||
                fail "postinst said nothing of the missing key: $(cat "$work/dpkg.log")"
        fi
        mode=$(stat -c '%a %U' "$dpkgroot/var/lib/hub")
        case "$mode" in
        "700 root" | "710 root") pass "/var/lib/hub after install: $mode ($(stat -c %G "$dpkgroot/var/lib/hub"))" ;;
        *) fail "/var/lib/hub after install: $mode" ;;
        esac
        if [ "$mode" = "710 root" ]; then
            [ "$(stat -c '%a %U' "$dpkgroot/var/lib/hub/bus")" = "700 mosquitto" ] &&
                pass "/var/lib/hub/bus: the broker's, owner-only" || fail "/var/lib/hub/bus: $(stat -c '%a %U' "$dpkgroot/var/lib/hub/bus")"
        fi
        if dpkg_root --purge thermostat-hub && [ ! -e "$dpkgroot/var/lib/hub" ] && [ ! -e "$dpkgroot/usr/bin/uplinkd" ]; then
            pass "dpkg --purge removes programs and state"
        else
            fail "purge left files: $(cat "$work/dpkg.log")"
        fi
    else
        fail "dpkg --root -i failed: $(cat "$work/dpkg.log")"
    fi
else
    echo "skip: dpkg --root install (needs root)"
fi

# --- lintian ---------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
    if lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
        pass "lintian: no error ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
    else
        fail "lintian: $(grep '^E:' "$work/lintian.log" | head -10)"
    fi
else
    echo "skip: lintian not installed"
fi

if [ "$failures" -gt 0 ]; then
    echo "package-test: $failures check(s) failed"
    exit 1
fi
if [ "$warnings" -gt 0 ]; then
    echo "package-test: all checks passed; $warnings warning(s) above: what the package lacks"
else
    echo "package-test: all checks passed"
fi
