#!/usr/bin/env bash
# The test suite: the native build with AddressSanitizer and UndefinedBehaviorSanitizer
# (every test; every program linked again with its libraries whole), the build for the
# hub's CPU with its unit tests under qemu-arm and the demo with its programs, the hub's
# package with its checks and a second build of it that must match, and every fuzz
# target for a few seconds. (ThreadSanitizer: tsan-test.sh.)
set -euo pipefail

case "${1:-}" in
    '') ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: takes no arguments, not '$1' (try scripts/test.sh -h)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native, sanitized =="
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"
# Every program linked with the tree's libraries whole: no symbol defined twice.
scripts/link-check.sh build/dev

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
