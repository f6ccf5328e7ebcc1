#!/usr/bin/env bash
# The simulator from any folder: a copy of the checkout and of the build's programs
# under /tmp (which the namespace covers with a private /tmp of its own) runs a
# scenario, and tests that run programs in the namespace pass from there too.
set -u
src=${HUB_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${HUB_BINARY_DIR:-$src/build/dev}
work=$(mktemp -d /tmp/from-tmp-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
check() { # NAME COMMAND...
    local name=$1; shift
    if "$@" >"$work/out" 2>&1; then echo "ok   $name"; else
        echo "FAIL $name"; tail -n 30 "$work/out"; fails=$((fails + 1)); fi
}

# The checkout's files (those git knows, new ones too), then the programs.
copy=$work/clone
mkdir -p "$copy" "$work/build/bin" "$work/build/lib"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && xargs -0 cp --parents -t "$copy" 2>/dev/null)
else
    (cd "$src" && find . -path ./build -prune -o -type f -print0 | xargs -0 cp --parents -t "$copy")
fi
# Every program of the build (not its tests, benchmarks and fuzz replays), and two tests.
tests=(cobridge_traffic_test ota_mtd_test)
for p in "$build"/bin/*; do
    case "${p##*/}" in *_test|*_replay|*_bench|*_fuzz|*_unit|*_daemon) continue ;; esac
    cp "$p" "$work/build/bin/"
done
for p in "${tests[@]}"; do cp "$build/bin/$p" "$work/build/bin/" || fails=$((fails + 1)); done
cp "$build"/lib/*.so "$work/build/lib/"

check "hubsim run first-boot from $copy" \
    "$copy/sim/hub/hubsim" run "$copy/sim/hub/scenarios/first-boot.scn" --root "$work/root" --build "$work/build"
check "hubsim status after it, without a build tree" bash -c "'$copy/sim/hub/hubsim' status --root '$work/root' | grep -q 'programs (pid in'"
for t in "${tests[@]}"; do
    check "$t from $work/build" env HUB_SOURCE_DIR="$copy" HUB_BINARY_DIR="$work/build" "$work/build/bin/$t"
done
[ "$fails" -eq 0 ] && echo "all passed" || { echo "$fails failed"; exit 1; }
