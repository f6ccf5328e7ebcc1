#!/usr/bin/env bash
# The namespace launcher: private /tmp, /dev and /usr/back, kept host folders, PATH
# stand-ins, working pseudo-terminals, exit status passed through, host untouched.
set -u
here=$(cd "$(dirname "$0")" && pwd)
ns="$here/../hubns.sh"
fails=0
check() { # NAME COMMAND...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

work=$(mktemp -d /tmp/hubns-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/tools" "$work/kept"
echo kept >"$work/kept/file"
printf '#!/bin/sh\necho stand-in "$@"\n' >"$work/tools/fw_printenv"
chmod +x "$work/tools/fw_printenv"

inside() { "$ns" --root "$work/root" --bin "$work/tools" --keep "$work/kept" -- bash -c "$1"; }

check "tmp is the root's" inside 'echo x >/tmp/uplinkd.marker && [ -f "$HUBNS_ROOT/tmp/uplinkd.marker" ]'
check "host tmp untouched" test ! -e /tmp/uplinkd.marker
check "usr/back is the root's" inside 'echo img >/usr/back/ncp_hw.gbl'
check "usr/back file landed" test -f "$work/root/usr-back/ncp_hw.gbl"
check "rest of usr is the host's" inside 'command -v mosquitto_pub >/dev/null && [ -x /usr/bin/env ]'
check "dev nodes are devices" inside '[ -c /dev/null ] && [ -c /dev/urandom ] && ! [ -e /dev/sda ]'
check "dev is writable for stand-ins" inside 'ln -s /dev/pts/0 /dev/esps0 && [ -L /dev/esps0 ]'
check "host dev untouched" test ! -e /dev/esps0
check "ptys open" inside 'socat -u pty,link=/tmp/p1,raw open:/dev/null & sleep 0.3; [ -L /tmp/p1 ] && kill $!'
check "kept folder visible" inside '[ "$(cat '"$work/kept/file"')" = kept ]'
check "stand-in first on PATH" inside '[ "$(fw_printenv bootcmd)" = "stand-in bootcmd" ]'
inside 'exit 7'; rc=$?
check "exit status passed through" test "$rc" = 7
inside 'sleep 300 & echo $! >"$HUBNS_ROOT/sleeper"; ps -o pid= -p $! >/dev/null'
check "a left-behind process ends with the command" bash -c '! pgrep -f "^sleep 300$" >/dev/null'
"$ns" -- sleep 301 & nspid=$!
sleep 1; kill -TERM "$nspid"; wait "$nspid"
check "TERM ends the command" bash -c '! pgrep -f "^sleep 301$" >/dev/null'
# The command's own clean-up runs to its end: the namespace ends only after it.
"$ns" --root "$work/root" -- bash -c 'trap "sleep 0.5; echo done >\"\$HUBNS_ROOT/cleaned\"; exit 0" TERM
    echo up >"$HUBNS_ROOT/up"; while :; do sleep 0.2 & wait $!; done' & nspid=$!
for i in $(seq 100); do [ -e "$work/root/up" ] && break; sleep 0.1; done
kill -TERM "$nspid"; wait "$nspid"; rc=$?
check "TERM: the command cleans up before the namespace ends" test -e "$work/root/cleaned"
check "TERM: its exit status passed through" test "$rc" = 0
"$ns" -- true; rc=$?
check "temporary root removed" test "$rc" = 0
"$ns" --bogus 2>/dev/null; rc=$?
check "usage error is 2" test "$rc" = 2

[ "$fails" -eq 0 ] && echo "all passed" || { echo "$fails failed"; exit 1; }
