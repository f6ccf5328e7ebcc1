#!/usr/bin/env bash
# The simulated hub's first process, run by hubsim inside sim/ns/hubns.sh: starts
# both brokers, the timeline's capture, the HTTP server, the peers (MCU, co-processor,
# Zigbee network service) and the hub's programs, then watches them. A program that
# dies is recorded with its exit status and last log lines; a line added to
# reboot.log by the reboot stand-in restarts the hub's programs from the boot
# selection the environment holds, as a reboot would. SIGTERM stops everything, by
# pid, in reverse order; the pid namespace takes whatever is left.
#
#   hub-boot.sh        (settings from $HUBNS_ROOT/hubsim.env, written by hubsim)
set -uo pipefail

root=$HUBNS_ROOT
# shellcheck source=/dev/null
. "$root/hubsim.env"   # HUBSIM_BUILD, HUBSIM_SRC, HUBSIM_SENSORS, HUBSIM_PORT, HUB_* settings
here=$HUBSIM_SRC/sim/hub
bin=$HUBSIM_BUILD/bin
lib=$HUBSIM_BUILD/lib
log=$root/log
run=$root/run
tl=$root/timeline.jsonl
mkdir -p "$log" "$run" "$root/state"
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=0}
export HUB_STATE_DIR=$root/state

# shellcheck source=sim/hub/timeline.sh
. "$here/timeline.sh"
# shellcheck source=sim/hub/slots.sh
. "$here/slots.sh"
# The hub's programs come from the booted slots (slot_boot), built for the target.
slot_target=${HUBSIM_TARGET:-native}
slot_lib=$(slot_build "$slot_target" "$HUBSIM_BUILD" "${HUBSIM_ARM_BUILD:-}")/lib
slot_bin=$root/slot/bin
export PATH="$slot_bin:$PATH"
export HUB_OTA_PUBKEY=$root/keys/ota-pub.pem   # imgkeeper's trusted key

declare -A pid=()      # program -> pid while it runs
declare -A exits=()    # program -> times it ended
order=()               # start order, for the stop in reverse
hub_programs=(zbsim uplinkd cobridge zonekeeper imgkeeper)   # what a reboot restarts
# The hub's start-up script runs each of its programs under a respawn loop: one that
# ends is started again after a pause (HUB_RESPAWN_DELAY, 2 s on the hub; here 1 s).
respawned=" uplinkd cobridge zonekeeper imgkeeper "
declare -A respawn_at=()   # program -> when (ms) it starts again
stopping=

# The status file hubsim shows: one "NAME up PID" or "NAME down STATUS" a line.
write_status() {
    local n tmp=$run/programs.part
    : >"$tmp"
    for n in "${order[@]}"; do
        if [ -n "${pid[$n]:-}" ]; then echo "$n up ${pid[$n]}" >>"$tmp"
        else echo "$n down ${exits[$n]:-}" >>"$tmp"; fi
    done
    mv -f "$tmp" "$run/programs"
}

# start NAME COMMAND...: output to log/NAME.log, recorded on the timeline.
start() {
    local name=$1; shift
    "$@" >>"$log/$name.log" 2>&1 &
    pid[$name]=$!
    case " ${order[*]} " in *" $name "*) ;; *) order+=("$name") ;; esac
    tl_event process "start $name" "\"program\":\"$name\",\"pid\":${pid[$name]}"
    write_status
}

stop_one() {
    local name=$1 p=${pid[$1]:-} i
    [ -n "$p" ] || return 0
    unset "pid[$name]"
    kill -TERM "$p" 2>/dev/null
    for i in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    exits[$name]="stopped"
    tl_event process "stop $name" "\"program\":\"$name\""
    write_status
}

wait_for() { # SECONDS TEST...: polls the test every 50 ms
    local n=$(( $1 * 20 )); shift
    while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.05; n=$((n - 1)); done
    return 1
}

fail_start() {
    echo "hub-boot: $1" >"$run/failed"
    tl_event process "failed: $1" ""
    exit 1
}

broker_conf() { # NAME SOCKET: the shipped configuration with our socket, store and user
    local conf=$run/$1.conf
    grep -Ev '^[[:space:]]*(user|listener|persistence|persistence_location|persistence_file|log_dest)[[:space:]]' \
        "$HUBSIM_SRC/platform/msgq/broker/hub-broker.conf" >"$conf"
    mkdir -p "$root/store/$1"
    {
        echo "user $(id -un)"
        echo "persistence true"
        echo "persistence_location $root/store/$1/"
        echo "persistence_file bus.db"
        echo "log_dest stderr"
        echo "listener 0 $2"
    } >>"$conf"
    echo "$conf"
}

start_broker() { # NAME SOCKET
    rm -f "$2"
    start "$1" mosquitto -c "$(broker_conf "$1" "$2")"
    wait_for 10 test -S "$2" || fail_start "$1 did not open $2"
}

boot_selection() { # the slots the committed boot command names
    local cmd
    cmd=$(fw_printenv bootcmd 2>/dev/null | sed -n 's/^bootcmd=run bootcmd_//p' | head -1)
    echo "${cmd:-?}" >"$run/boot-selection"
}

# The Zigbee network survives the hub's reboot: zbsim's last state (retained on the
# bus: sensors, who joined, readings, the NCP's version) is what it starts from again.
zigbee_save() { # FILE
    timeout 3 mosquitto_sub --unix "$HUBSIM_BUS" -t sim/zigbee/state -C 1 -W 2 >"$1.part" 2>/dev/null &&
        [ -s "$1.part" ] && mv -f "$1.part" "$1"
}

zigbee_started() { tail -c +"$(($1 + 1))" "$log/zbsim.log" | grep -q 'sensors, report every'; }
zigbee_settled() { zigbee_started "$1" || ! kill -0 "${pid[zbsim]}" 2>/dev/null; }

zigbee_up() { # FROM: zbsim's start line in its log after byte FROM, or its error
    wait_for 10 zigbee_settled "$1"
    zigbee_started "$1" && return 0
    fail_start "zbsim did not start: $(tail -c +"$(($1 + 1))" "$log/zbsim.log" | grep -v '^zbsim: ' | tail -n 1)"
}

on_bus() { # NAME QUEUE: the service's text queue joined the bus and stayed (its log says so)
    local last
    last=$(grep -E "text queue $2 (joined|lost)" "$log/$1.log" 2>/dev/null | tail -n 1)
    case "$last" in *joined*) ;; *) return 1 ;; esac
    sleep 0.1
    [ "$(grep -E "text queue $2 (joined|lost)" "$log/$1.log" | tail -n 1)" = "$last" ]
}

# One of the hub's own programs, as the hub's start-up script runs it.
start_program() {
    case "$1" in
        uplinkd)
            rm -f /tmp/uplinkd
            start uplinkd slot_run libptyioctl.so uplinkd -P /tmp/uplinkd -D "$(cat "$run/mcu.pty")" ;;
        zonekeeper) start zonekeeper slot_run '' zonekeeper ;;
        imgkeeper) start imgkeeper slot_run libmtdioctl.so imgkeeper ;;
        cobridge) start cobridge slot_run '' cobridge ;;
    esac
}

start_hub_programs() { # [ZIGBEE-STATE-FILE]
    local from booted
    booted=$(slot_boot "$root" "$slot_target" \
        "$(slot_setting "${HUBSIM_ARM_BUILD:-}" HUB_SYSROOT "$HUBSIM_SRC/build/armel-sysroot")" "$slot_lib")
    tl_event process "$booted" ""
    from=$(stat -c %s "$log/zbsim.log" 2>/dev/null || echo 0)
    if [ -n "${1:-}" ]; then
        start zbsim "$bin/zbsim" --resume "$1" -q
    else
        start zbsim "$bin/zbsim" -n "$HUBSIM_SENSORS" --ncp-version "${HUBSIM_NCP_VERSION:-1.0.03}" -q
    fi
    zigbee_up "$from"
    start_program uplinkd
    wait_for 10 test -S /tmp/uplinkd || fail_start "uplinkd did not open /tmp/uplinkd"
    start_program zonekeeper
    start_program imgkeeper
    # The bridge last: its first message after the link comes up (the version
    # request on queue 9) is for the services, which must be on the bus by then.
    wait_for 15 on_bus zonekeeper 2 || fail_start "zonekeeper did not join the bus"
    wait_for 15 on_bus imgkeeper 7 || fail_start "imgkeeper did not join the bus"
    start_program cobridge
    boot_selection
}

reboot_hub() {
    tl_event reboot "reboot into bootcmd_$(fw_printenv bootcmd 2>/dev/null | sed -n 's/^bootcmd=run bootcmd_//p' | head -1)" ""
    local zigbee=$run/zigbee-state.json
    zigbee_save "$zigbee" || zigbee=
    local n i
    for (( i=${#hub_programs[@]}-1; i>=0; i-- )); do stop_one "${hub_programs[$i]}"; done
    for n in "${hub_programs[@]}"; do exits[$n]=; done
    respawn_at=()
    start_hub_programs "$zigbee"
    echo "$(date +%s) $(cat "$run/boot-selection")" >>"$run/reboots"
}

shutdown() {
    stopping=yes
    local i
    tl_event process "hub stopping" ""
    for (( i=${#order[@]}-1; i>=0; i-- )); do
        case "${order[$i]}" in capture-*|timeline-text) continue ;; esac
        stop_one "${order[$i]}"
    done
    for (( i=${#order[@]}-1; i>=0; i-- )); do stop_one "${order[$i]}"; done
    rm -f "$run/ready"
    exit 0
}
trap shutdown TERM INT HUP

# ---- bring-up ----
rm -f "$run/ready" "$run/failed" "$run/reboots"
"$HUBSIM_SRC/sim/platform/mkplatform.sh" --link "$root" >/dev/null || fail_start "mkplatform.sh --link failed"
: >>"$root/reboot.log"
reboots_seen=$(wc -l <"$root/reboot.log")

start_broker bus "${HUBSIM_BUS}"
start_broker cloud "${HUBSIM_CLOUD}"
# Without the timeline (benchmarks of its cost) nothing is captured but the hub's own events.
capture=${HUBSIM_TIMELINE:-1}
[ "$capture" = 0 ] || tl_start_capture
start http lighttpd -D -f "$root/www.conf"
wait_for 10 tl_port_open "$HUBSIM_PORT" || fail_start "lighttpd did not listen on port $HUBSIM_PORT"

# The MCU: a control pipe for line noise, the UART trace on the timeline.
rm -f "$run/mcu.ctl" "$run/mcu.pty"
mkfifo "$run/mcu.ctl"
trace=(--trace "$tl")
[ "$capture" = 0 ] && trace=()
start mcusim sh -c 'v=$1 o=$2 l=$3 ctl=$4; shift 4; exec "$0" -c -q -V "$v" -o "$o" -L "$l" "$@" <>"$ctl"' \
    "$bin/mcusim" "${HUBSIM_MCU_VERSION_HEX:-43010001}" "$root/mcu-received.bin" "$run/mcu.pty" "$run/mcu.ctl" "${trace[@]}"
wait_for 10 test -s "$run/mcu.pty" || fail_start "mcusim made no pty"

# The co-processor and the cloud; its message lines are the SDIO wire on the timeline.
if [ "$capture" = 0 ]; then
    start coprocsim "$bin/coprocsim" --cloud "unix:$HUBSIM_CLOUD" --link-file /tmp/esps0.link --heartbeat 5000
else
    start coprocsim sh -c 'exec "$0" --cloud "$1" --link-file /tmp/esps0.link --heartbeat 5000 -v | "$2" sdio "$3"' \
        "$bin/coprocsim" "unix:$HUBSIM_CLOUD" "$here/tl-stamp.sh" "$tl"
fi
wait_for 10 test -s /tmp/esps0.link || fail_start "coprocsim made no link file"

start_hub_programs
touch "$run/ready"
tl_event process "hub up" ""

# ---- watch ----
while :; do
    for n in "${order[@]}"; do
        p=${pid[$n]:-}
        [ -n "$p" ] || continue
        kill -0 "$p" 2>/dev/null && continue
        wait "$p"; rc=$?
        unset "pid[$n]"
        exits[$n]="exit $rc"
        tl_event process "exit $n status $rc" "\"program\":\"$n\",\"status\":$rc"
        { echo "== $n ended with status $rc; last log lines:"; tail -n 10 "$log/$n.log"; } >>"$run/deaths"
        case "$respawned" in *" $n "*)
            respawn_at[$n]=$(( ${EPOCHREALTIME/./} / 1000 + 1000 ))
            tl_event process "$n starts again in 1 s" "\"program\":\"$n\"" ;;
        esac
        write_status
    done
    for n in "${!respawn_at[@]}"; do
        [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge "${respawn_at[$n]}" ] || continue
        unset "respawn_at[$n]"
        start_program "$n"
    done
    for f in "$run"/ctl.*; do
        case "$f" in *.part|*'*') continue ;; esac
        case "$(cat "$f")" in
            "restart bus")
                tl_event fault "broker restart" ""
                stop_one bus
                start_broker bus "$HUBSIM_BUS" ;;
        esac
        rm -f "$f"
    done
    now=$(wc -l <"$root/reboot.log")
    if [ "$now" -gt "$reboots_seen" ]; then
        reboots_seen=$now
        reboot_hub
    fi
    sleep 0.2 &
    wait $! 2>/dev/null
done
