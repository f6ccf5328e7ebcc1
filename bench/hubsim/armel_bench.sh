#!/usr/bin/env bash
# The hub's programs under qemu-arm against the same programs built natively, both
# inside the simulated hub (an indication of relative cost only: qemu-user
# translates ARM code on the PC's CPU, it does not show the hub's own CPU's speed):
#  1. the demo scenario's wall time, native and --target armel (median of N runs);
#  2. the hub's programs' CPU (uplinkd, zonekeeper, imgkeeper, cobridge) over the
#     same stretch of wall time at a time scale of 100 with 30 sensors reporting,
#     native and armel, and the ratio.
#
#   bench/hubsim/armel_bench.sh [-n RUNS] [--seconds S] [NATIVE_BUILD [ARMEL_BUILD]]
# Builds: release trees with the programs built, default build/release and
# build/armel-release (scripts/run.sh --target armel builds both).
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
native=$top/build/release
armel=$top/build/armel-release
runs=3
seconds=30
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        -n) runs=${2:?-n needs a number}; shift 2 ;;
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) args+=("$1"); shift ;;
    esac
done
[ ${#args[@]} -lt 1 ] || native=$(cd "${args[0]}" && pwd) || exit 2
[ ${#args[@]} -lt 2 ] || armel=$(cd "${args[1]}" && pwd) || exit 2
hubsim=$top/sim/hub/hubsim
# shellcheck source=sim/hub/hubsim-root.sh
. "$top/sim/hub/hubsim-root.sh"
root=$(hubsim_default_root armel-bench "$top")
trap '"$hubsim" down --root "$root" >/dev/null 2>&1' EXIT
now() { echo "$EPOCHREALTIME"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
target_args() { # native|armel
    if [ "$1" = armel ]; then echo --target armel --arm-build "$armel"; fi
}

echo "== 1. the demo's wall time (median of $runs)"
declare -A demo
for t in native armel; do
    list=
    for _ in $(seq "$runs"); do
        s=$(now)
        # shellcheck disable=SC2046
        "$hubsim" run "$top/sim/hub/scenarios/demo.scn" --root "$root" --build "$native" $(target_args "$t") >/dev/null ||
            echo "(the $t demo failed; its wall time still counts)"
        list+="$(awk -v a="$s" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }') "
    done
    demo[$t]=$(echo "$list" | tr ' ' '\n' | grep . | median)
    echo "$t: ${demo[$t]} s   (runs: $list)"
done
echo "armel/native: $(awk -v a="${demo[armel]}" -v b="${demo[native]}" 'BEGIN { printf "%.2f", a / b }')"

# CPU ticks of the hub's programs: each one runs from the booted slot (native: the
# slot's program itself; armel: qemu-arm with the slot's program as its argument).
descendants() {
    local p c
    for p in "$@"; do
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
    done
}
cpu_of_programs() { # -> "name ticks" lines
    local p cmd n
    for p in $(descendants "$(cat "$root/hubsim.pid")"); do
        cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline") && [ -n "$cmd" ] || continue
        n=$(echo "$cmd" | sed -E -n 's#.*/slot/(image/)?bin/(uplinkd|zonekeeper|imgkeeper|cobridge)( .*)?$#\2#p')
        [ -n "$n" ] || continue
        echo "$n $(awk '{ print $14 + $15 }' "/proc/$p/stat")"
    done
}

echo "== 2. CPU of the hub's programs over $seconds s at time scale 100, 30 sensors"
declare -A cpu
tick=$(getconf CLK_TCK)
for t in native armel; do
    # shellcheck disable=SC2046
    "$hubsim" up --detach --root "$root" --build "$native" --scale 100 --sensors 30 $(target_args "$t") >/dev/null || exit 1
    for i in $(seq 1 30); do
        mosquitto_pub --unix "$root/cloud.sock" -q 1 -t cloud/hub/down -m \
            "{\"method\":\"addSensorNotify\",\"traceId\":\"add-$i\",\"data\":{\"deviceId\":\"$(printf 'zb-sensor-%02d' "$i")\",\"configModel\":\"ZK_BT_SNR_QRN-BD307E-XNA_NA\",\"zigbeeMac\":\"$(printf '00158d%010x' "$i")\"}}"
    done
    cpu_of_programs | sort >"$root/run/cpu-start"
    sleep "$seconds"
    cpu_of_programs | sort >"$root/run/cpu-end"
    "$hubsim" down --root "$root" >/dev/null
    join "$root/run/cpu-start" "$root/run/cpu-end" | awk -v t="$tick" -v tg="$t" '{ printf "%s %s %.2f\n", tg, $1, ($3 - $2) / t }' >"$root/cpu-$t"
done
printf '%-12s %10s %10s %8s\n' program "native s" "armel s" ratio
join <(awk '{ print $2, $3 }' "$root/cpu-native" | sort) <(awk '{ print $2, $3 }' "$root/cpu-armel" | sort) |
    awk '{ printf "%-12s %10.2f %10.2f %8.1f\n", $1, $2, $3, ($2 > 0 ? $3 / $2 : 0); n += $2; a += $3 }
         END { printf "%-12s %10.2f %10.2f %8.1f\n", "all four", n, a, (n > 0 ? a / n : 0) }'
