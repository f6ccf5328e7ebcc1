#!/usr/bin/env bash
# The MCU side of the hub in under a minute: the simulated MCU on a
# pseudo-terminal, uplinkd on that terminal, and the three command-line
# clients against the daemon's socket.
#
#   scripts/mcu-demo.sh [BUILD_DIR]
#
# BUILD_DIR is an already configured build tree (any preset); the programs
# the demo needs are built there if they are missing. Without it the release
# preset is configured into build/demo and built.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=(uplinkd mcusim ptyioctl upcmd upver upflash)

if [[ $# -ge 1 ]]; then
  if [[ ! -f $1/CMakeCache.txt ]]; then
    echo "$1 is not a configured build tree (configure one with: cmake --preset dev -B $1)" >&2
    exit 2
  fi
  build=$(cd "$1" && pwd)
else
  build=$repo/build/demo
  [[ -f $build/CMakeCache.txt ]] || cmake --preset release -S "$repo" -B "$build" >/dev/null
fi
bin=$build/bin
preload=$build/lib/libptyioctl.so

missing=0
for t in uplinkd mcusim upcmd upver upflash; do [[ -x $bin/$t ]] || missing=1; done
[[ -f $preload ]] || missing=1
if [[ $missing -eq 1 ]]; then
  echo "== building ${targets[*]} in $build"
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mcu-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to five seconds for a test to hold: wait_for DESCRIPTION TEST...
wait_for() {
  local what=$1; shift
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.05
  done
  echo "gave up waiting for $what" >&2
  show_logs
  exit 1
}

show_logs() {
  for log in "$work"/*.log; do
    [[ -f $log ]] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 20 "$log" >&2
  done
}

# Runs a client, shows its command line, its output and its exit status.
run() {
  local name=$1; shift
  local shown=$name arg
  for arg in "$@"; do
    [[ $arg == *" "* ]] && shown+=" \"$arg\"" || shown+=" $arg"
  done
  echo "\$ $shown"
  set +e
  # Bounded, so a demo on a broken tree ends instead of hanging.
  timeout 60 "$bin/$name" "$@" | sed 's/\r$//; s/^/    /'
  local rc=${PIPESTATUS[0]}
  set -e
  echo "    (exit status $rc)"
}

socket=$work/uplinkd
image=$work/mcu-image.bin
received=$work/received.bin

echo "== MCU simulator on a pseudo-terminal (version 17, bootloader stores images in $received)"
"$bin/mcusim" -L "$work/pty" -o "$received" -n 18 >"$work/mcusim.log" 2>&1 &
pids+=($!)
wait_for "the simulator's pty" test -s "$work/pty"
pty=$(cat "$work/pty")
echo "   pty $pty"

echo "== uplinkd -P $socket -D $pty (serial ioctls answered by $(basename "$preload"))"
LD_PRELOAD=$preload ASAN_OPTIONS=verify_asan_link_order=0 \
  "$bin/uplinkd" -P "$socket" -D "$pty" >"$work/uplinkd.log" 2>&1 &
pids+=($!)
wait_for "uplinkd's socket" test -S "$socket"

echo
echo "== firmware version (waiting up to 10 s for the MCU to be alive)"
run upver -P "$socket" -t 10000000

echo
echo "== one MCU command (the simulator echoes command 21), reply shown as hex then text"
run upcmd -P "$socket" -i "21 68 75 62" -O 1 -t 10000000

echo
head -c 2000 /dev/urandom >"$image"
echo "== firmware update with a generated 2000-byte image, as the update manager runs it"
run upflash -P "$socket" -v 0 -o "$image" -r 3

echo
echo "== what the simulated bootloader received"
if [[ -f $received ]] && cmp -s -n 2000 "$image" "$received"; then
  pad=$(tail -c +2001 "$received" | tr -d '\377' | wc -c)
  echo "   the image, byte for byte ($(stat -c %s "$received") bytes: 2000 image bytes, padding all 0xFF: $([[ $pad -eq 0 ]] && echo yes || echo no))"
else
  echo "   not the image" >&2
  show_logs
  exit 1
fi
grep '^mcusim: boot:' "$work/mcusim.log" | sed 's/^/   /'

echo
echo "== the link is back after the update"
run upver -P "$socket" -t 10000000
