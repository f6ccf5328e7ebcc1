#!/usr/bin/env bash
# The project's main job for now: build everything that ships (native release) and
# show the MCU side at work: the record-layout report, then the MCU demo (the
# simulated MCU behind uplinkd, driven by upver, upcmd and upflash).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
build=build/release

cmake --preset release >/dev/null
# The shipped programs and the simulated peers; the benchmarks are not needed here.
cmake --build --preset release -j"$jobs" --target uplinkd upcmd upver upflash uplayout mcusim ptyioctl

if [ -x "$build/bin/uplayout" ]; then
    echo "== uplayout =="
    "$build/bin/uplayout" | tr -d '\r'
fi
if [ -x scripts/mcu-demo.sh ]; then
    echo "== MCU demo =="
    scripts/mcu-demo.sh "$build"
fi
