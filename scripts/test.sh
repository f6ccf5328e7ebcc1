#!/usr/bin/env bash
# The test suite: the native build with AddressSanitizer and UndefinedBehaviorSanitizer
# (every test), then the build for the hub's CPU with its unit tests under qemu-arm,
# the hub's package with its checks, and every fuzz target for a few seconds.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native, sanitized =="
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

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

echo "== fuzz targets, a few seconds each =="
scripts/fuzz.sh -j "$jobs" 5
