# Scenario files for `hubsim run`, sourced by hubsim. One step a line, # comments:
#
#   sensors N | scale S                 settings for `up` (before the first step)
#   say TEXT                            a progress line
#   wait 2s                             (s, ms or m; hub time is not meant: wall time)
#   mark                                later expectations look from here on
#   cloud send JSON                     as the cloud, down to the hub
#   cloud answer METHOD JSON            the same, {trace} replaced by the traceId of
#                                       the hub's last METHOD request to the cloud
#   cloud reply METHOD JSON             from now on the hub's next METHOD request is
#                                       answered at once (a request's time-out is
#                                       short at a high time scale), {trace} as above
#   bus send TOPIC JSON                 a message on the hub's bus
#   sensor set ID KEY=VALUE...          steer a sensor (ID: its MAC or cloud id)
#   sensor silent|resume|leave|join|report ID
#   fault mcu noise F                   fraction of UART bytes corrupted (0 ends it)
#   fault mcu silent 1|0
#   fault coproc silent DURATION        the co-processor sends nothing for a while
#   fault coproc set KEY=VALUE...       e.g. corrupt=0.05 (sim/coproc/set)
#   fault coproc next FAULT=N...        e.g. dl-drop=2
#   fault broker restart                the hub's broker stops and starts again
#   update PACKAGE [FIRMVERSION]        the cloud asks for PACKAGE from the HTTP server
#   expect WIRE [TOPIC] TEXT within DURATION
#                                       a line of WIRE (bus, cloud: with a topic
#                                       filter; uart, sdio, hub: without) holding
#                                       TEXT, since the last action step (or mark);
#                                       "A && B": a line holding both
#   expect count N WIRE [TOPIC] TEXT within DURATION
#                                       at least N such lines
#   expect none WIRE [TOPIC] TEXT for DURATION
#                                       no such line for that long
#   expect program NAME up|down [within DURATION]
#   expect mcu version V within DURATION
#   expect ncp version V within DURATION
#   expect boot SELECTION [within DURATION]    the committed boot selection (e.g. bbb)
#
# An action step (send, sensor, fault, update, mark) moves the mark to the
# timeline's end before it acts, so the expectations after it see what it caused.

sc_mark=0          # timeline byte offset the expectations look from
sc_mark_time=0
sc_line=0
sc_started=0
sc_bg=()

# ---- the check before a run: every line a step with arguments it takes ----

sc_is_duration() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?(ms|s|m)?$ ]]; }
sc_is_json() { jq -e . >/dev/null 2>&1 <<<"$1"; }
sc_is_fraction() { [[ $1 =~ ^(0(\.[0-9]+)?|1(\.0+)?|\.[0-9]+)$ ]]; }

# The error of an expectation line's arguments (the words after "expect"), or nothing.
sc_expect_error() {
    local -a a
    read -r -a a <<<"$1"
    local n=${#a[@]} i=0 wire
    if [ "$n" -ge 1 ] && { [ "${a[n-1]}" = within ] || [ "${a[n-1]}" = for ]; }; then
        echo "'${a[n-1]}' needs a duration (within 10s, for 3s)"; return
    fi
    if [ "$n" -ge 2 ] && { [ "${a[n-2]}" = within ] || [ "${a[n-2]}" = for ]; }; then
        sc_is_duration "${a[n-1]}" || { echo "'${a[n-1]}' is no duration (10s, 500ms, 2m)"; return; }
        [ "${a[0]}" = none ] || [ "${a[n-2]}" = within ] || { echo "'for' goes with 'expect none'; others take 'within'"; return; }
        [ "${a[0]}" != none ] || [ "${a[n-2]}" = for ] || { echo "'expect none' takes 'for DURATION'"; return; }
        n=$((n - 2))
    elif [ "${a[0]:-}" = none ]; then
        echo "'expect none' needs 'for DURATION'"; return
    fi
    case "${a[0]:-}" in
        '') echo "expect what?"; return ;;
        program)
            [ "$n" -eq 3 ] && { [ "${a[2]}" = up ] || [ "${a[2]}" = down ]; } ||
                echo "expect program NAME up|down [within DURATION]"
            return ;;
        mcu|ncp)
            [ "$n" -eq 3 ] && [ "${a[1]}" = version ] || echo "expect ${a[0]} version V within DURATION"
            return ;;
        boot)
            [ "$n" -eq 2 ] && [[ ${a[1]} =~ ^[ab]{3}$|^[ab]$ ]] || echo "expect boot SELECTION (e.g. bbb) [within DURATION]"
            return ;;
        count)
            [[ ${a[1]:-} =~ ^[1-9][0-9]{0,5}$ ]] || { echo "expect count takes a count of 1 or more, not '${a[1]:-}'"; return; }
            i=2 ;;
        none) i=1 ;;
    esac
    wire=${a[i]:-}
    case "$wire" in
        bus|cloud)
            [ $((n - i)) -ge 3 ] || { echo "expect $wire needs a topic filter and a text"; return; } ;;
        uart|sdio|hub)
            [ $((n - i)) -ge 2 ] || { echo "expect $wire needs a text"; return; } ;;
        *) echo "no wire '$wire' (uart, sdio, bus, cloud, hub; or program, mcu, ncp, boot, count, none)"; return ;;
    esac
}

# The error of one step line, or nothing when hubsim can run it.
sc_line_error() {
    local line=$1 w rest a b c
    read -r w rest <<<"$line"
    read -r a b c <<<"$rest"
    case "$w" in
        sensors) is_count "$rest" 0 "$sensors_max" || echo "sensors takes 0 to $sensors_max, not '$rest'" ;;
        scale) is_positive "$rest" || echo "scale takes a positive number, not '$rest'" ;;
        say) ;;
        mark) [ -z "$rest" ] || echo "mark takes nothing" ;;
        wait) sc_is_duration "$rest" || echo "wait takes a duration (2s, 500ms, 1m), not '$rest'" ;;
        cloud)
            case "$a" in
                send) sc_is_json "${rest#send }" || echo "cloud send needs a JSON message" ;;
                answer|reply)
                    [ -n "$b" ] && sc_is_json "$c" || echo "cloud $a needs a METHOD and a JSON message" ;;
                *) echo "cloud takes send, answer or reply, not '$a'" ;;
            esac ;;
        bus)
            [ "$a" = send ] || { echo "bus takes send TOPIC JSON"; return; }
            [ -n "$b" ] && sc_is_json "$c" || echo "bus send needs a TOPIC and a JSON message" ;;
        sensor)
            case "$a" in
                set)
                    [ -n "$b" ] && [ -n "$c" ] || { echo "sensor set ID KEY=VALUE..."; return; }
                    local kv
                    for kv in $c; do [[ $kv =~ ^[A-Za-z_]+=.+$ ]] || { echo "sensor set: '$kv' is no KEY=VALUE"; return; }; done ;;
                silent|resume|leave|join|report)
                    [ -n "$b" ] && [ -z "$c" ] || echo "sensor $a takes one ID" ;;
                *) echo "sensor takes set, silent, resume, leave, join or report, not '$a'" ;;
            esac ;;
        fault)
            case "$a $b" in
                "mcu noise") sc_is_fraction "$c" || echo "fault mcu noise takes a fraction from 0 to 1, not '$c'" ;;
                "mcu silent") [ "$c" = 1 ] || [ "$c" = 0 ] || echo "fault mcu silent takes 1 or 0" ;;
                "coproc silent") sc_is_duration "$c" || echo "fault coproc silent takes a duration, not '$c'" ;;
                "coproc set"|"coproc next") [[ $c =~ ^[a-z0-9-]+=[^[:space:]]+( [a-z0-9-]+=[^[:space:]]+)*$ ]] ||
                    echo "fault coproc $b takes KEY=VALUE..." ;;
                "broker restart") ;;
                *) echo "no fault '$a $b' (mcu noise|silent, coproc silent|set|next, broker restart)" ;;
            esac ;;
        update) [ -n "$a" ] && [ -z "$c" ] || echo "update PACKAGE [FIRMVERSION]" ;;
        expect) sc_expect_error "$rest" ;;
        *) echo "unknown step '$w'" ;;
    esac
}

scenario_check() { # FILE: 0 when every line is a step hubsim can run; else the first bad one
    local line n=0 err
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        line=${line%%$'\r'}
        line=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$line")
        case "$line" in ''|'#'*) continue ;; esac
        err=$(sc_line_error "$line")
        if [ -n "$err" ]; then
            echo "hubsim: $1:$n: $err: $line" >&2
            return 1
        fi
    done <"$1"
}

# ---- the run ----

scenario_settings() { # FILE: the settings lines before the first step
    local w a
    while read -r w a _; do
        case "$w" in
            sensors) sensors=$a ;;
            scale) scale=$a ;;
        esac
    done <"$1"
}

sc_seconds() { # DURATION -> seconds (decimal)
    case "$1" in
        *ms) awk -v v="${1%ms}" 'BEGIN { print v / 1000 }' ;;
        *s) echo "${1%s}" ;;
        *m) awk -v v="${1%m}" 'BEGIN { print v * 60 }' ;;
        *) echo "$1" ;;
    esac
}

sc_now() { awk -v s="$sc_started" -v n="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", n - s }'; }

sc_set_mark() {
    sc_mark=$(stat -c %s "$root/timeline.jsonl" 2>/dev/null || echo 0)
    sc_mark_time=$EPOCHREALTIME
}

# MQTT filter -> regular expression for the "topic" member.
sc_topic_re() {
    local f=$1
    f=${f//./\\.}
    f=${f//+/[^/]*}
    f=${f//\#/.*}
    printf '"topic":"%s"' "$f"
}

# The timeline lines since the mark, payloads unescaped, of one wire.
sc_lines() { # WIRE
    tail -c +"$((sc_mark + 1))" "$root/timeline.jsonl" 2>/dev/null | grep -F "\"wire\":\"$1\"" | sed 's/\\"/"/g'
}

sc_grep_all() { # TEXT: lines holding every part of TEXT (parts apart by " && ")
    local rest=$1 part
    if [ "${rest#* && }" = "$rest" ]; then grep -F -- "$rest"; return; fi
    part=${rest%% && *}
    grep -F -- "$part" | sc_grep_all "${rest#* && }"
}

sc_count() { # WIRE TOPIC TEXT
    if [ -n "$2" ]; then
        sc_lines "$1" | grep -E "$(sc_topic_re "$2")" | sc_grep_all "$3" | wc -l
    else
        sc_lines "$1" | sc_grep_all "$3" | wc -l
    fi
}

sc_until() { # SECONDS TEST...: polls the test every 100 ms until it holds or time is up
    local end
    end=$(awk -v n="$EPOCHREALTIME" -v s="$1" 'BEGIN { printf "%.3f", n + s }'); shift
    while :; do
        "$@" && return 0
        awk -v n="$EPOCHREALTIME" -v e="$end" 'BEGIN { exit !(n > e) }' && return 1
        sleep 0.1
    done
}

sc_pub() { # SOCKET TOPIC PAYLOAD
    mosquitto_pub --unix "$1" -q 1 -t "$2" -m "$3" || { echo "hubsim: cannot publish on $2" >&2; return 1; }
}

sc_sensor_json() { # ID: the member naming the sensor
    case "$1" in
        [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]*) printf '"mac":"%s"' "$1" ;;
        *) printf '"id":"%s"' "$1" ;;
    esac
}

sc_ctl() { # COMMAND: to the hub's first process (hub-boot.sh), waits until it is done
    local f=$run/ctl.$$.$RANDOM
    echo "$1" >"$f.part" && mv "$f.part" "$f"
    sc_until 60 test ! -e "$f"
}

# Answers the hub's next METHOD request to the cloud, read from the timeline as it
# grows (no subscription to race), then ends; at most 120 s.
sc_reply() { # FROM-OFFSET METHOD JSON
    local from=$1 method=$2 json=$3 line trace tp
    # grep passes on only the cloud's up lines: bash reads a pipe a byte at a time,
    # too slow for the timeline's long lines (the wires' bytes) at a high time scale.
    exec 3< <(exec grep --line-buffered -F '"wire":"cloud","topic":"cloud/hub/up"' \
        < <(exec tail -c +"$((from + 1))" -F "$root/timeline.jsonl" 2>/dev/null))
    tp=$!
    trap 'kill "$tp" 2>/dev/null; exit 0' TERM
    while IFS= read -r -t 120 -u 3 line; do
        case "$line" in *'"wire":"cloud","topic":"cloud/hub/up"'*) ;; *) continue ;; esac
        line=${line//\\\"/\"}
        case "$line" in *"\"method\":\"$method\",\"traceId\":\""*) ;; *) continue ;; esac
        trace=${line#*\"method\":\"$method\",\"traceId\":\"}
        trace=${trace%%\"*}
        mosquitto_pub --unix "$cloud" -q 1 -t cloud/hub/down -m "${json//\{trace\}/$trace}"
        break
    done
    kill "$tp" 2>/dev/null
}

sc_program_is() { grep -q "^$1 $2" "$run/programs" 2>/dev/null; }
sc_mcu_is() { [ "$("$build/bin/upver" -P "$root/tmp/uplinkd" -t 2000000 2>/dev/null | tr -d '\r')" = "$1" ]; }
sc_ncp_is() { zigbee_state | grep -qF "\"ncpVersion\":\"$1\""; }
sc_boot_is() { [ "$(cat "$run/boot-selection" 2>/dev/null)" = "$1" ]; }
sc_count_is() { [ "$(sc_count "$2" "$3" "$4")" -ge "$1" ]; }

sc_fail() { # WHAT
    echo "FAILED at line $sc_line: $1"
    echo "---- timeline around it (from the mark on, $root/timeline.txt):"
    # The hub still runs: a sorted copy, never the file its writers append to.
    local t0
    t0=$(head -c 40 "$root/timeline.jsonl" | sed -n 's/^{"t":\([0-9.]*\).*/\1/p')
    sort -s -t: -k2,2 -n "$root/timeline.jsonl" | "$here/tl-text.sh" |
        awk -v from="$(awk -v m="$sc_mark_time" -v z="${t0:-0}" 'BEGIN { print m - z - 2 }')" '$1 + 0 >= from' |
        tail -n 60
    [ ! -s "$run/deaths" ] || { echo "---- programs that ended:"; cat "$run/deaths"; }
    return 1
}

# One step; 0 when it held.
sc_step() {
    local line=$1 w rest
    read -r w rest <<<"$line"
    case "$w" in
        sensors|scale) return 0 ;;
        say) echo "[$(sc_now)s] == $rest"; return 0 ;;
        mark) sc_set_mark; return 0 ;;
        wait) sleep "$(sc_seconds "$rest")"; return 0 ;;
        cloud)
            case "${rest%% *}" in
                send)
                    sc_set_mark
                    sc_pub "$cloud" cloud/hub/down "${rest#send }" ;;
                answer)
                    local method json trace
                    read -r _ method json <<<"$rest"
                    trace=$(sc_lines cloud | grep -F '"topic":"cloud/hub/up"' | grep -F "\"method\":\"$method\"" |
                        tail -n 1 | sed -n 's/.*"method":"'"$method"'","traceId":"\([^"]*\)".*/\1/p')
                    [ -n "$trace" ] || { sc_fail "$line (no $method request from the hub since the mark)"; return 1; }
                    sc_set_mark
                    sc_pub "$cloud" cloud/hub/down "${json//\{trace\}/$trace}" ;;
                reply)
                    local method json
                    read -r _ method json <<<"$rest"
                    # From the timeline's end now: the request the next steps cause.
                    sc_reply "$(stat -c %s "$root/timeline.jsonl")" "$method" "$json" &
                    sc_bg+=($!) ;;
                *) sc_fail "unknown step: $line"; return 1 ;;
            esac ;;
        bus)
            [ "${rest%% *}" = send ] || { sc_fail "unknown step: $line"; return 1; }
            rest=${rest#send }
            sc_set_mark
            sc_pub "$bus" "${rest%% *}" "${rest#* }" ;;
        sensor)
            local verb id kv json
            read -r verb id kv <<<"$rest"
            json=$(sc_sensor_json "$id")
            sc_set_mark
            case "$verb" in
                set)
                    for a in $kv; do
                        case "${a#*=}" in
                            true|false|[0-9-]*) json+=",\"${a%%=*}\":${a#*=}" ;;
                            *) json+=",\"${a%%=*}\":\"${a#*=}\"" ;;
                        esac
                    done
                    sc_pub "$bus" sim/zigbee/set "{$json}" ;;
                silent) sc_pub "$bus" sim/zigbee/silent "{$json,\"on\":true}" ;;
                resume) sc_pub "$bus" sim/zigbee/silent "{$json,\"on\":false}" ;;
                leave|join|report) sc_pub "$bus" "sim/zigbee/$verb" "{$json}" ;;
                *) sc_fail "unknown sensor step: $line"; return 1 ;;
            esac ;;
        fault)
            local wire what arg
            read -r wire what arg <<<"$rest"
            sc_set_mark
            case "$wire $what" in
                "mcu noise") echo "noise $arg" >"$run/mcu.ctl" ;;
                "mcu silent") echo "silent $arg" >"$run/mcu.ctl" ;;
                "coproc silent")
                    sc_pub "$cloud" sim/coproc/silent 1 || return 1
                    ( sleep "$(sc_seconds "$arg")"; mosquitto_pub --unix "$cloud" -q 1 -t sim/coproc/silent -m 0 ) &
                    sc_bg+=($!) ;;
                "coproc set") sc_pub "$cloud" sim/coproc/set "$arg" ;;
                "coproc next") sc_pub "$cloud" sim/coproc/next "$arg" ;;
                "broker restart") sc_ctl "restart bus" ;;
                *) sc_fail "unknown fault: $line"; return 1 ;;
            esac ;;
        update)
            local pkg ver port
            read -r pkg ver <<<"$rest"
            port=$(sed -n 's/^HUBSIM_PORT=//p' "$root/hubsim.env")
            sc_set_mark
            sc_pub "$cloud" cloud/hub/down "{\"method\":\"upgradeDevice\",\"traceId\":\"hubsim-$sc_line\",\"data\":{\"upgradeUrl\":\"http://127.0.0.1:$port/$pkg\",\"firmVersion\":\"${ver:-1.2.83}\"}}" ;;
        expect)
            local -a a
            read -r -a a <<<"$rest"
            local n=${#a[@]} limit=10
            if [ "$n" -ge 2 ] && { [ "${a[n-2]}" = within ] || [ "${a[n-2]}" = for ]; }; then
                limit=$(sc_seconds "${a[n-1]}"); n=$((n - 2))
            fi
            case "${a[0]}" in
                program) sc_until "$limit" sc_program_is "${a[1]}" "${a[2]}" || { sc_fail "$line"; return 1; } ;;
                mcu) sc_until "$limit" sc_mcu_is "${a[2]}" || { sc_fail "$line (MCU reports $("$build/bin/upver" -P "$root/tmp/uplinkd" -t 2000000 2>/dev/null | tr -d '\r'))"; return 1; } ;;
                ncp) sc_until "$limit" sc_ncp_is "${a[2]}" || { sc_fail "$line"; return 1; } ;;
                boot) sc_until "$limit" sc_boot_is "${a[1]}" || { sc_fail "$line (boots bootcmd_$(cat "$run/boot-selection"))"; return 1; } ;;
                *)
                    local count=1 i=0 none=
                    if [ "${a[0]}" = count ]; then count=${a[1]}; i=2; fi
                    if [ "${a[0]}" = none ]; then none=yes; i=1; fi
                    local wire=${a[i]} topic= text
                    i=$((i + 1))
                    case "$wire" in bus|cloud) topic=${a[i]}; i=$((i + 1)) ;; uart|sdio|hub) ;;
                        *) sc_fail "unknown wire in: $line"; return 1 ;; esac
                    text="${a[*]:i:n-i}"
                    if [ -n "$none" ]; then
                        sleep "$limit"
                        [ "$(sc_count "$wire" "$topic" "$text")" -eq 0 ] ||
                            { sc_fail "$line (seen $(sc_count "$wire" "$topic" "$text") times)"; return 1; }
                        return 0
                    fi
                    sc_until "$limit" sc_count_is "$count" "$wire" "$topic" "$text" ||
                        { sc_fail "$line (seen $(sc_count "$wire" "$topic" "$text") times)"; return 1; } ;;
            esac ;;
        *) sc_fail "unknown step: $line"; return 1 ;;
    esac
}

scenario_run() { # FILE
    local line rc=0
    sc_started=$EPOCHREALTIME
    # The first expectations see the whole timeline, the bring-up included.
    sc_mark=0
    sc_mark_time=0
    sc_line=0
    echo "[$(sc_now)s] hub up; scenario $1"
    while IFS= read -r line || [ -n "$line" ]; do
        sc_line=$((sc_line + 1))
        line=${line%%$'\r'}
        case "$line" in ''|'#'*) continue ;; esac
        # shellcheck disable=SC2001
        line=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$line")
        sc_step "$line" || { rc=1; break; }
        case "$line" in expect*) echo "[$(sc_now)s] ok  $line" ;; esac
    done <"$1"
    local p
    # Responders still waiting and fault timers end with the scenario (their own
    # children first: a timer's sleep, a responder's tail).
    for p in "${sc_bg[@]}"; do
        kill -0 "$p" 2>/dev/null || continue
        pkill -TERM -P "$p" 2>/dev/null
        kill -TERM "$p" 2>/dev/null
    done
    for p in "${sc_bg[@]}"; do wait "$p" 2>/dev/null; done
    if [ $rc -eq 0 ]; then echo "[$(sc_now)s] every expectation held"; fi
    return $rc
}
