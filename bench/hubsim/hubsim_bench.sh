#!/usr/bin/env bash
# hubsim figures, each next to an anchor measured in the same run:
#  1. start-up: `hubsim up` until every program is up, against the bare private
#     namespace (hubns.sh -- true); the demo scenario's wall time against start-up;
#  2. capture cost: an MCU command round trip through uplinkd (upcmd) and a cloud
#     round trip through coprocsim, cobridge and zonekeeper (addSensorNotify and its
#     answer), with the timeline and without it (HUBSIM_TIMELINE=0), and with the
#     timeline and a live pcapng capture beside it (--pcapng): the ratios;
#  3. a simulated stretch of the day at a time scale of 100 with 30 sensors: peak
#     RSS of each program at the start and at the end, CPU per program, bytes in the
#     store.
#
#   bench/hubsim/hubsim_bench.sh [BUILD_DIR] [-n ROUNDS] [--hours H]
# BUILD_DIR: a release tree (default build/release) with the programs built
# (scripts/run.sh builds them). Hours are hub hours (36 s of wall time each).
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/release
rounds=100
hours=1
while [ $# -gt 0 ]; do
    case "$1" in
        -n) rounds=${2:?-n needs a number}; shift 2 ;;
        --hours) hours=${2:?--hours needs a number}; shift 2 ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) build=$(cd "$1" && pwd) || exit 2; shift ;;
    esac
done
hubsim=$top/sim/hub/hubsim
# shellcheck source=sim/hub/hubsim-root.sh
. "$top/sim/hub/hubsim-root.sh"
root=$(hubsim_default_root bench "$top")
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
trap '"$hubsim" down --root "$root" >/dev/null 2>&1' EXIT

up() { # SCALE SENSORS [HUBSIM OPTION...]
    local scale=$1 sensors=$2; shift 2
    "$hubsim" up --detach --root "$root" --build "$build" --scale "$scale" --sensors "$sensors" "$@" >/dev/null || exit 1
}
down() { "$hubsim" down --root "$root" >/dev/null; }

echo "== 1. start-up"
t=$(now); "$top/sim/ns/hubns.sh" -- true; ns=$(elapsed "$t" "$(now)")
best=
for _ in 1 2 3; do
    t=$(now); up 10 3; s=$(elapsed "$t" "$(now)"); down
    best=$(awk -v a="$s" -v b="${best:-$s}" 'BEGIN { print (a < b ? a : b) }')
done
echo "hubsim up to every program up: $best s (best of 3); bare namespace: $ns s; ratio $(ratio "$best" "$ns")"
t=$(now)
"$hubsim" run "$top/sim/hub/scenarios/demo.scn" --root "$root" --build "$build" >/dev/null ||
    echo "(the demo failed; its wall time still follows)"
demo=$(elapsed "$t" "$(now)")
echo "demo scenario wall time: $demo s; ratio to start-up $(ratio "$demo" "$best")"

mcu_rounds() {
    local i t
    t=$(now)
    for ((i = 0; i < rounds; i++)); do
        # upcmd ends with 1 once the reply came (255 after its time-out)
        "$build/bin/upcmd" -P "$root/tmp/uplinkd" -i "21 68 75 62" -O 1 -t 5000000 >/dev/null
        [ $? -eq 1 ] || return 1
    done
    awk -v a="$t" -v b="$(now)" -v n="$rounds" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }'
}

cloud_rounds() {
    local i t line
    coproc SUB { exec mosquitto_sub --unix "$root/cloud.sock" -t cloud/hub/up; }
    sleep 0.3
    t=$(now)
    for ((i = 0; i < rounds; i++)); do
        mosquitto_pub --unix "$root/cloud.sock" -q 1 -t cloud/hub/down -m \
            "{\"method\":\"addSensorNotify\",\"traceId\":\"bench-$i\",\"data\":{\"deviceId\":\"zb-sensor-01\",\"configModel\":\"ZK_BT_SNR_QRN-BD307E-XNA_NA\",\"zigbeeMac\":\"00158d0000000001\"}}"
        while IFS= read -r -t 10 line <&"${SUB[0]}"; do
            case "$line" in *'"method":"addSensorNotify"'*"\"traceId\":\"bench-$i\""*) break ;; esac
        done
    done
    awk -v a="$t" -v b="$(now)" -v n="$rounds" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }'
    kill "$SUB_PID" 2>/dev/null; wait "$SUB_PID" 2>/dev/null
}

echo "== 2. capture cost ($rounds round trips each, best of 3 runs, with and without in turn)"
declare -A mcu cloud
for _ in 1 2 3; do
    # 0: no timeline; 1: the timeline (with the UART and SDIO packets as bytes);
    # 2: the timeline and a live pcapng capture of it.
    for tl in 2 1 0; do
        if [ "$tl" = 2 ]; then
            up 10 1 --pcapng "$root.pcapng"
        else
            HUBSIM_TIMELINE=$tl up 10 1
        fi
        sleep 1
        m=$(mcu_rounds); c=$(cloud_rounds)
        down
        mcu[$tl]=$(awk -v a="$m" -v b="${mcu[$tl]:-$m}" 'BEGIN { print (a < b ? a : b) }')
        cloud[$tl]=$(awk -v a="$c" -v b="${cloud[$tl]:-$c}" 'BEGIN { print (a < b ? a : b) }')
    done
done
echo "MCU command round trip: ${mcu[1]} ms with the timeline, ${mcu[0]} ms without; ratio $(ratio "${mcu[1]}" "${mcu[0]}") (goal <= 1.1)"
echo "cloud round trip:       ${cloud[1]} ms with the timeline, ${cloud[0]} ms without; ratio $(ratio "${cloud[1]}" "${cloud[0]}") (goal <= 1.1)"
echo "with a live pcapng capture: MCU ${mcu[2]} ms, ratio $(ratio "${mcu[2]}" "${mcu[0]}"); cloud ${cloud[2]} ms, ratio $(ratio "${cloud[2]}" "${cloud[0]}") (goal <= 1.1)"
rm -f "$root.pcapng"

# Host pids of the programs in the namespace: the launcher's descendants.
descendants() {
    local p c
    for p in "$@"; do
        for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
    done
}
sample() { # FILE: "comm/pid rss_kb hwm_kb cpu_ticks written_bytes" per program
    local p n
    : >"$1"
    for p in $(descendants "$(cat "$root/hubsim.pid")"); do
        n=$(cat /proc/"$p"/comm 2>/dev/null) || continue
        case "$n" in mosquitto|lighttpd|mcusim|coprocsim|zbsim|uplinkd|zonekeeper|imgkeeper|cobridge) ;; *) continue ;; esac
        echo "$n/$p $(awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { print r + 0, h + 0 }' /proc/"$p"/status) \
$(awk '{ print $14 + $15 }' /proc/"$p"/stat) \
$(awk '/^write_bytes/ { print $2 + 0 }' /proc/"$p"/io 2>/dev/null || echo 0)" >>"$1"
    done
}

echo "== 3. $hours hub hour(s) at time scale 100 with 30 sensors"
up 100 30
for i in $(seq 1 30); do
    id=$(printf 'zb-sensor-%02d' "$i"); mac=$(printf '00158d%010x' "$i")
    mosquitto_pub --unix "$root/cloud.sock" -q 1 -t cloud/hub/down -m \
        "{\"method\":\"addSensorNotify\",\"traceId\":\"add-$i\",\"data\":{\"deviceId\":\"$id\",\"configModel\":\"ZK_BT_SNR_QRN-BD307E-XNA_NA\",\"zigbeeMac\":\"$mac\"}}"
done
sleep 5
sample "$root/run/bench-start"
store0=$(du -sb "$root/state" "$root/store" | awk '{ s += $1 } END { print s }')
sleep "$(awk -v h="$hours" 'BEGIN { print h * 36 }')"
sample "$root/run/bench-end"
store1=$(du -sb "$root/state" "$root/store" | awk '{ s += $1 } END { print s }')
reports=$(grep -F '"topic":"cloud/hub/up"' "$root/timeline.jsonl" | grep -cF reportSensorStatus)
tick=$(getconf CLK_TCK)
printf '%-16s %12s %12s %10s %8s %14s\n' program "RSS start kB" "RSS end kB" "peak kB" "CPU s" "written bytes"
join <(sort "$root/run/bench-start") <(sort "$root/run/bench-end") |
    awk -v t="$tick" '{ printf "%-16s %12d %12d %10d %8.2f %14d\n", $1, $2, $6, $7, ($8 - $4) / t, $9 - $5 }'
echo "store (device tables and broker store): $store0 bytes at the start, $store1 at the end; $reports sensor reports reached the cloud"
down
