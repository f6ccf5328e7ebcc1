#!/usr/bin/env bash
# The single-process CPU benchmarks (crc, numtext, object) built for the hub's CPU
# class (ARMv5TE soft float) and run under qemu-arm, each printing its anchor and
# ratio as it does natively. qemu-user translates ARM code on the PC's CPU: the
# figures show relative cost on the target's instruction set, not the hub's speed.
#
#   bench/armel/cpu_bench.sh [BUILD_DIR] [-- BENCHMARK_ARGS...]
# BUILD_DIR defaults to build/armel-bench; it is configured from the armel-release
# preset with HUB_BENCH on, after scripts/armel-sysroot.sh has filled the sysroot.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/armel-bench
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    build=$1
    shift
fi
[ "${1:-}" != "--" ] || shift
sysroot=$top/build/armel-sysroot

"$top/scripts/armel-sysroot.sh" "$sysroot"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset armel-release -B "$build" -DHUB_BENCH=ON -DHUB_SYSROOT="$sysroot"
fi
cmake --build "$build" -j"${JOBS:-4}" --target crc_bench numtext_bench object_bench

libs=$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi
for b in crc_bench numtext_bench object_bench; do
    echo "== $b (armel, qemu-arm)"
    qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH="$libs" "$build/bin/$b" "$@"
done
