#!/usr/bin/env bash
# The test suite: the native build with AddressSanitizer and UndefinedBehaviorSanitizer
# (every test), the services' integration tests under ThreadSanitizer, the build for
# the hub's CPU with its unit tests under qemu-arm, the hub's package with its checks
# and a second build of it that must match, and every fuzz target for a few seconds.
set -euo pipefail

case "${1:-}" in
    '') ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: takes no arguments, not '$1' (try scripts/test.sh -h)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native, sanitized =="
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

echo "== the services' integration tests under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
rm -rf build/tsan/reports
# The burst test measures throughput, which the sanitizer's slowdown takes away.
ctest --preset tsan -j"$jobs" -R '^(imgkeeper|zk|cobridge)_' -E '^zk_burst_test$'
# A report through the product's own code fails the suite; the simulators' are kept
# in build/tsan/reports for a look.
if grep -lE '\.\./(imgkeeper|zonekeeper|cobridge|service|platform|uplinkd|clients|lib)/' build/tsan/reports/* 2>/dev/null; then
    echo "test.sh: ThreadSanitizer reports in the product's code (files above)" >&2
    exit 1
fi

echo "== armel (ARMv5TE soft float) under qemu-arm =="
scripts/armel-sysroot.sh >/dev/null
cmake --preset armel >/dev/null
cmake --build --preset armel -j"$jobs"
ctest --preset armel -j"$jobs"
# The demo with the armel programs under qemu-arm inside the simulated hub.
ctest --preset dev -R '^hubsim_armel_demo_test$'

echo "== hub package (armel-release) =="
cmake --preset armel-release >/dev/null
cmake --build --preset armel-release -j"$jobs" --target package
scripts/package-test.sh
scripts/repro-check.sh

echo "== fuzz targets, a few seconds each =="
scripts/fuzz.sh -j "$jobs" 5
