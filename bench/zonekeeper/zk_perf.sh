#!/bin/sh
# Where zonekeeper's time goes during the reports run: zonekeeper_bench's
# BM_Reports30 with perf attached to the zonekeeper it starts.
#   bench/zonekeeper/zk_perf.sh BENCH_BINARY HUB_BINARY_DIR OUT.data
# HUB_BINARY_DIR should hold a build with symbols (RelWithDebInfo, -Os -g): the
# release preset strips its programs. Then: perf report -i OUT.data --no-children
set -eu
bench=$1
export HUB_BINARY_DIR=$2
out=$3
"$bench" --benchmark_filter='BM_Reports30' >"$out.txt" 2>&1 &
bench_pid=$!
zk=''
for _ in $(seq 1 200); do
  zk=$(pgrep -P "$bench_pid" -x zonekeeper || true)
  [ -n "$zk" ] && break
  sleep 0.05
done
[ -n "$zk" ] || { echo "zonekeeper did not start" >&2; kill "$bench_pid"; exit 1; }
perf record -q -g -p "$zk" -o "$out" 2>/dev/null &
perf_pid=$!
wait "$bench_pid" || status=$?
kill -INT "$perf_pid" 2>/dev/null || true
wait "$perf_pid" || true
cat "$out.txt"
exit "${status:-0}"
