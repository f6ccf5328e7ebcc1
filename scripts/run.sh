#!/usr/bin/env bash
# The project's main job: build what ships and the simulators (native release),
# then run the demo scenario, a day in the hub's life on the simulated hub
# (sim/hub/hubsim run sim/hub/scenarios/demo.scn), with its progress shown, and end
# with a short summary and where the timeline is. Nothing is left running.
#
#   scripts/run.sh [--target armel] [--root DIR]
#                         (root: default $HUBSIM_ROOT, else a folder per user and
#                         checkout under /var/tmp; -h: this help)
#
# --target armel: the hub's programs are the armel build's (build/armel-release),
# run under qemu-arm inside the simulated hub; the simulators stay native.
set -euo pipefail

target=native
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=sim/hub/hubsim-root.sh
. "$top/sim/hub/hubsim-root.sh"
root=${HUBSIM_ROOT:-$(hubsim_default_root demo "$top")}
usage_error() { echo "run.sh: $* (try scripts/run.sh -h)" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help)
            sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
            echo "Exit status: 0 when every expectation of the demo held, 1 when one failed or the"
            echo "build failed, 2 a usage error."
            exit 0 ;;
        --root)
            [ $# -ge 2 ] && [ -n "$2" ] || usage_error "--root needs a folder"
            root=$2; shift 2 ;;
        --target)
            [ $# -ge 2 ] && [ -n "$2" ] || usage_error "--target needs native or armel"
            case "$2" in native|armel) target=$2 ;; *) usage_error "--target is native or armel, not '$2'" ;; esac
            shift 2 ;;
        *) usage_error "unknown argument '$1'" ;;
    esac
done
[ ! -e "$root" ] || [ -d "$root" ] || usage_error "--root $root is not a folder"
case "$root" in /*) ;; *) root=$PWD/$root ;; esac

cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8
build=build/release

echo "== building the hub's programs and the simulators ($build)"
cmake --preset release >/dev/null
hub_targets=(uplinkd upcmd upver upflash uplayout cobridge zonekeeper imgkeeper imgkeeper_next ptyioctl mtdioctl)
cmake --build --preset release -j"$jobs" --target "${hub_targets[@]}" mcusim coprocsim zbsim hubpkg
target_args=()
if [ "$target" = armel ]; then
    echo "== building the hub's programs for the hub's CPU (build/armel-release)"
    scripts/armel-sysroot.sh >/dev/null
    cmake --preset armel-release >/dev/null
    cmake --build --preset armel-release -j"$jobs" --target "${hub_targets[@]}"
    target_args=(--target armel --arm-build build/armel-release)
fi

echo
echo "== the demo: a day in the hub's life (sim/hub/scenarios/demo.scn)"
start=$(date +%s.%N)
set +e
sim/hub/hubsim run sim/hub/scenarios/demo.scn --root "$root" --build "$build" "${target_args[@]}"
rc=$?
set -e
wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

tl=$root/timeline.jsonl
count() { grep -c -- "$1" "$tl" 2>/dev/null || true; }
echo
echo "== summary"
if [ $rc -eq 0 ]; then
    echo "every expectation of the demo held, in $wall s ($target programs)"
else
    echo "the demo FAILED (exit status $rc) after $wall s; the first failed expectation is above"
fi
cat <<EOF
  timeline:          $root/timeline.txt ($(wc -l <"$tl" 2>/dev/null || echo 0) events; JSON lines in timeline.jsonl)
  UART frames:       $(count '"wire":"uart","dir"')   SDIO frame lines: $(count '"wire":"sdio"')
  bus messages:      $(count '"wire":"bus"')   cloud messages: $(count '"wire":"cloud"')
  sensor reports to the cloud: $(grep -F '"topic":"cloud/hub/up"' "$tl" 2>/dev/null | grep -cF 'reportSensorStatus' || true)
  update:            $(grep -F '"topic":"cloud/hub/up"' "$tl" 2>/dev/null | grep -F 'reportFirmUpV2' | grep -o 'percent\\":[0-9]*' | tail -n 1 | tr -d '\\"' || true)
  boot selection:    $(grep -h 'fw_setenv bootcmd' "$root/platform.log" 2>/dev/null | tail -n 1 || echo none); reboots: $(wc -l <"$root/reboot.log" 2>/dev/null || echo 0)
  MCU image taken:   $(grep -h 'from the image' "$root/log/mcusim.log" 2>/dev/null | sed 's/^mcusim: //' | tail -n 1 || true)
  logs:              $root/log/
Run the hub by hand: sim/hub/hubsim up --build $build   (README: "The whole hub on a PC")
EOF
exit $rc
