#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target of build/fuzz/bin on its kept
# corpus for SECONDS each; fails when a target crashes, leaks, hangs or dies.
#
#   scripts/fuzz.sh [-j N] [-n] [SECONDS [TARGET...]]   (default 5 seconds each, one at a time,
#                                                      every target)
#     -j N   run N targets at once (pin them with taskset: taskset -c 0-3 scripts/fuzz.sh -j 4 1800)
#     -n     no build: run what build/fuzz/bin holds
#
# The kept corpus in the source tree is only read; what a run learns goes to
# build/fuzz/campaign/<target>/corpus, so a second run goes on from there. A crash
# leaves its input as build/fuzz/campaign/<target>/crash-* (or leak-*, timeout-*):
# fix it, then copy the input into the kept corpus so every build replays it.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

parallel=1
build=yes
while getopts "j:nh" opt; do
    case "$opt" in
        j) parallel=$OPTARG ;;
        n) build= ;;
        h) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
seconds=${1:-5}
[ $# -eq 0 ] || shift
case "$seconds$parallel" in
    *[!0-9]*) echo "fuzz.sh: SECONDS and -j take whole numbers" >&2; exit 2 ;;
esac

if [ -n "$build" ]; then
    cmake --preset fuzz >/dev/null
    # At most 8 compile jobs: the machine is shared.
    jobs=$(nproc 2>/dev/null || echo 2)
    [ "$jobs" -le 8 ] || jobs=8
    cmake --build --preset fuzz -j"$jobs" >/dev/null
fi

out=build/fuzz
manifest=$out/fuzz-targets.txt
campaign=$out/campaign
[ -f "$manifest" ] || { echo "fuzz.sh: $manifest missing: configure the fuzz preset" >&2; exit 1; }

# One target: its own scratch corpus first (libFuzzer writes new inputs there), then
# the kept corpus. An input running 10 s counts as a hang. The target's standard
# output is closed (the programs' own log lines only slow it down); libFuzzer and the
# sanitizers report on standard error.
run_target() {
    local name=$1 kept=$2 dir=$campaign/$1
    rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir/rc"
    mkdir -p "$dir/corpus" "$dir/state"
    local rc=0
    HUB_STATE_DIR=$top/$dir/state "$out/bin/$name" -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$kept" >"$dir/log" 2>&1 || rc=$?
    echo "$rc" >"$dir/rc"
}

# "name: N runs, cov C ft F, OK" from a target's log (libFuzzer's last status line
# and final statistics).
summary() {
    local name=$1 rc=$2 log=$campaign/$1/log
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [ "$rc" -eq 0 ]; then
        echo "$name: ${runs:-?} runs in ${seconds}s, cov ${cov:-?} ft ${ft:-?}, OK"
    else
        echo "$name: FAILED (exit $rc) after ${runs:-?} runs; log $log"
        grep -E '^==[0-9]+==ERROR|SUMMARY:|^artifact_prefix|Test unit written' "$log" | head -5 | sed 's/^/    /'
    fi
}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for exe in "$out"/bin/*_fuzz; do
        [ -x "$exe" ] && names+=("$(basename "$exe")")
    done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets in $out/bin" >&2; exit 1; }

failed=0
ran=()
for name in "${names[@]}"; do
    kept=$(awk -v n="$name" '$1 == n { print $2 }' "$manifest")
    if [ -z "$kept" ] || [ ! -d "$kept" ]; then
        echo "$name: FAILED: no kept corpus (give the entry a hub_fuzz_replay test)"
        failed=1
        continue
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n || true
    done
    run_target "$name" "$kept" &
    ran+=("$name")
done
wait

for name in "${ran[@]}"; do
    rc=$(cat "$campaign/$name/rc" 2>/dev/null || echo 1)
    summary "$name" "$rc"
    [ "$rc" -eq 0 ] || failed=1
done
exit "$failed"
