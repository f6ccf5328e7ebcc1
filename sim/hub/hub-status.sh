# The status screen and the timeline view, sourced by hubsim ($root, $run, $bus,
# $cloud, $here set). Nothing here starts or stops a program of the hub.

# The last version the MCU reported: 20 80 b2 b3 b4 b5, shown as upver shows it.
mcu_version() {
    grep '"dir":"mcu>hub","kind":"data"' "$root/timeline.jsonl" 2>/dev/null | grep '"cmd":"20","len":5,"payload":"80 ' |
        tail -n 1 | sed 's/.*"payload":"80 \(..\) \(..\) \(..\) \(..\)".*/\1 \2 \3 \4/' |
        { read -r b2 b3 b4 b5 || exit 0
          sfx=(a b rc .)
          printf '%d.%d%s%d' "0x$b5" "0x$b4" "${sfx[0x$b3]:-}" "0x$b2"; }
}

last_stamp() { # WIRE: the time of its last timeline line
    grep "\"wire\":\"$1\"" "$root/timeline.jsonl" 2>/dev/null | tail -n 1 | sed 's/^{"t":\([0-9.]*\).*/\1/'
}

ago() { # EPOCH: "N s ago"
    awk -v a="$1" -v n="$EPOCHREALTIME" 'BEGIN { d = n - a; printf (d < 100 ? "%.1f s ago" : "%.0f s ago"), d }'
}

# Heartbeats cross the SDIO link without a timeline line: coprocsim's counter of
# frames up that are neither JSON nor answers tells them. The last count and when it
# last changed are kept in run/status-coproc between two looks.
coproc_heartbeat() { # prints the epoch of the last heartbeat seen, or nothing
    local other before seen
    other=$(coproc_frames_up)
    [ -n "$other" ] || return 0
    if [ ! -e "$run/status-coproc" ]; then
        # A first look: a second one a heartbeat period later tells whether they pass.
        echo "$other" >"$run/status-coproc"
        sleep "$(awk -v s="$(sed -n 's/^HUBSIM_SCALE=//p' "$root/hubsim.env")" 'BEGIN { p = 5 / s + 0.2; print (p > 2 ? 2 : p) }')"
        other=$(coproc_frames_up)
    fi
    read -r before seen 2>/dev/null <"$run/status-coproc"
    if [ "${before:-}" != "$other" ]; then
        seen=$EPOCHREALTIME
        echo "$other $seen" >"$run/status-coproc"
    fi
    echo "${seen:-}"
}

coproc_frames_up() { # coprocsim's count of up frames that are neither JSON nor answers
    { timeout 3 mosquitto_sub --unix "$cloud" -t sim/coproc/state -C 1 -W 2 2>/dev/null & sleep 0.1
      mosquitto_pub --unix "$cloud" -t sim/coproc/stats -m status 2>/dev/null; wait; } |
        sed -n 's/.*"otherUp":\([0-9]*\).*/\1/p'
}

programs_line() {
    local n st p up=() down=()
    while read -r n st p; do
        case "$n" in capture-*|timeline-text) continue ;; esac
        if [ "$st" = up ]; then up+=("$n $p"); else down+=("$n (${p:-not started})"); fi
    done <"$run/programs"
    printf 'programs (pid in the hub'"'"'s namespace): %s\n' "$(IFS=,; echo "${up[*]}" | sed 's/,/, /g')"
    [ ${#down[@]} -eq 0 ] || printf 'not running:    %s\n' "$(IFS=,; echo "${down[*]}" | sed 's/,/, /g')"
}

links_lines() {
    local u s hb mcu
    u=$(last_stamp uart)
    mcu=$(mcu_version)
    if [ -n "$u" ] && awk -v a="$u" -v n="$EPOCHREALTIME" 'BEGIN { exit !(n - a < 15) }'; then
        printf 'MCU:            link up, last frame %s; version %s\n' "$(ago "$u")" "${mcu:-not reported yet}"
    else
        printf 'MCU:            no frame for 15 s%s; version %s\n' "${u:+ (last $(ago "$u"))}" "${mcu:-not reported yet}"
    fi
    s=$(last_stamp sdio)
    hb=$(coproc_heartbeat)
    local beat=
    # Seen in this look: they pass now; else when the count last moved.
    if [ -n "$hb" ]; then
        if awk -v a="$hb" -v n="$EPOCHREALTIME" 'BEGIN { exit !(n - a < 3) }'; then beat="heartbeats passing"
        else beat="last heartbeat $(ago "$hb")"; fi
    fi
    if [ -n "$s" ] && awk -v a="$s" -v n="$EPOCHREALTIME" 'BEGIN { exit !(n - a < 15) }'; then
        printf 'co-processor:   link up, last message %s%s\n' "$(ago "$s")" "${beat:+, $beat}"
    elif [ "$beat" = "heartbeats passing" ]; then
        printf 'co-processor:   link up, heartbeats passing (no message for 15 s)\n'
    else
        printf 'co-processor:   quiet: no message for 15 s%s\n' "${beat:+, $beat}"
    fi
}

boot_line() {
    local sel slots=
    sel=$(cat "$run/boot-selection" 2>/dev/null)
    # bootcmd_XYZ boots the kernel from slot X, the root file system from Y, the application from Z.
    [ ${#sel} -ne 3 ] || slots=" (kernel ${sel:0:1}, rootfs ${sel:1:1}, app ${sel:2:1})"
    printf 'boot selection: bootcmd_%s%s; reboots: %s\n' "${sel:-?}" "$slots" "$(cat "$run/reboots" 2>/dev/null | wc -l)"
}

zigbee_lines() {
    zigbee_state | jq -r '"Zigbee:         NCP \(.ncpVersion), network \(if .networkOpen then "open" else "closed" end); " +
        "\([.sensors[] | select(.joined)] | length) of \(.sensors | length) simulated sensors joined" +
        ([.sensors[] | select(.silent) | .mac] | if length > 0 then ", silent: " + join(", ") else "" end)' 2>/dev/null
}

# The hub's own table: the device store zonekeeper keeps (state/zonekeeper/MODEL.json).
sensor_table() {
    local f files=()
    for f in "$root"/state/zonekeeper/*.json; do
        [ -f "$f" ] && [ "${f##*/}" != hub_ds.json ] && files+=("$f")
    done
    if [ ${#files[@]} -eq 0 ]; then echo "sensors:        none in the hub's table yet"; return; fi
    echo "sensors, as the hub holds them (its device store):"
    jq -rs '[.[] | .model as $m | .devices[]? | {id: .subDeviceId, mac: .another_subDeviceId, m: $m} + .properties] |
        if length == 0 then "  none" else
        (["  deviceId", "zigbeeMac", "state", "virtual", "tempInF", "humidity", "battery"] | @tsv),
        (.[] | ["  " + .id, .mac, (if .onlineStatus == 1 then "online" else "offline" end),
               (if .virtual == 1 then "virtual" else "-" end), .tempInF, .humidity, (.battery // "-")] | @tsv) end' \
        "${files[@]}" 2>/dev/null | awk -F'\t' '{ printf "%-16s %-17s %-8s %-8s %-8s %-9s %s\n", $1, $2, $3, $4, $5, $6, $7 }'
}

# The update: the cloud's last progress report, and each image as imgkeeper's log
# names it ("NAME version need update", then "NAME down path" when it is written).
update_lines() {
    local last imgs
    last=$(grep -F '"topic":"cloud/hub/up"' "$root/timeline.jsonl" 2>/dev/null | grep -F reportFirmUpV2 | tail -n 1 |
        sed 's/\\"/"/g' | grep -o '"upgradeStatus":{[^}]*}')
    [ -n "$last" ] || return 0
    local pct st ver
    pct=$(sed -n 's/.*"percent":\([0-9]*\).*/\1/p' <<<"$last")
    st=$(sed -n 's/.*"status":\([0-9-]*\).*/\1/p' <<<"$last")
    ver=$(sed -n 's/.*"latestVersion":"\([^"]*\)".*/\1/p' <<<"$last")
    imgs=$(awk -v pct="$pct" '
        / version need update/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "version" && $(i + 2) == "need") { n = $i; if (!(n in st)) order[++k] = n; st[n] = "to write" } }
        / down path / { for (i = 1; i <= NF; i++) if ($(i + 1) == "down" && $(i + 2) == "path") { n = $i; if (cur != "") st[cur] = "written"; cur = n; st[n] = "writing" } }
        END { if (pct == 100 && cur != "") st[cur] = "written"
              for (i = 1; i <= k; i++) printf "%s%s %s", (i > 1 ? ", " : ""), order[i], st[order[i]]
              if (cur != "" && !(cur in st)) printf ", %s %s", cur, st[cur] }' "$root/log/imgkeeper.log" 2>/dev/null)
    printf 'update:         %s, %s %%, status %s%s\n' "${ver:-?}" "${pct:-?}" "${st:-?}" "${imgs:+; $imgs}"
}

status() {
    [ -e "$run/programs" ] || { echo "hubsim: not up in $root"; return 1; }
    local state=up
    running || state="down (the files stay)"
    echo "hub in $root: $state (time scale $(sed -n 's/^HUBSIM_SCALE=//p' "$root/hubsim.env" 2>/dev/null)), $(date +%T)"
    programs_line
    if [ "$state" = up ]; then
        links_lines
        boot_line
        zigbee_lines
    fi
    sensor_table
    update_lines
    [ ! -s "$run/deaths" ] || { echo "ended programs (last lines of $run/deaths):"; tail -n 8 "$run/deaths"; }
}

# up's screen: the status redrawn in place every 2 s.
status_loop() {
    local tty=
    [ -t 1 ] && tty=yes
    while running; do
        local screen
        screen=$(status 2>&1)
        if [ -n "$tty" ]; then printf '\033[H\033[J%s\n\n(Ctrl-C stops the hub)\n' "$screen"
        else printf -- '---- %s\n%s\n' "$(date +%T)" "$screen"; fi
        sleep 2 & wait $!
    done
}

# The timeline's JSON lines, filtered: wires, an MQTT topic filter, a method, a trace id.
timeline_filter() {
    local res=() t
    [ -z "$wires" ] || res+=("\"wire\":\"(${wires//,/|})\"")
    if [ -n "$topic" ]; then
        t=$(re_quote "$topic")
        t=${t//+/[^/]*}
        res+=("\"topic\":\"${t//\#/.*}\"")
    fi
    # Texts sit in the lines as JSON strings: their quotes come escaped.
    local q='\\?"'
    [ -z "$method" ] || res+=("${q}method${q}:${q}$(re_quote "$method")${q}")
    [ -z "$trace" ] || res+=("${q}traceId${q}:${q}$(re_quote "$trace")${q}")
    grep_all "${res[@]}"
}

re_quote() { sed 's/[][\\.*^$(){}?|/]/\\&/g' <<<"$1"; }

grep_all() { # RE...: the lines matching every one
    if [ $# -eq 0 ]; then cat; return; fi
    local re=$1
    shift
    grep --line-buffered -E -- "$re" | grep_all "$@"
}

# Idle link probes and their acknowledgements, three or more in a row, folded into
# one line.
timeline_fold() {
    awk '
    function flush(   i) {
        if (n >= 3) printf "%10s %-5s (%d idle probe/ack frames, to %s)\n", first, "uart", n, last
        else for (i = 1; i <= n; i++) print held[i]
        n = 0
    }
    $2 == "uart" && ($4 == "probe" || $4 == "ack") { if (n == 0) first = $1; last = $1; held[++n] = $0; next }
    { flush(); print; fflush() }
    END { flush() }'
}

timeline_show() {
    local f=$root/timeline.jsonl
    [ -e "$f" ] || die "no timeline in $root (hubsim up --root $root makes one)"
    local follow=(cat "$f")
    if [ -z "$all" ] && running; then
        # Ends when the hub's namespace launcher ends.
        follow=(tail -n +1 -F --pid="$(cat "$root/hubsim.pid")" "$f")
    fi
    TL_T0=$(head -c 40 "$f" | sed -n 's/^{"t":\([0-9.]*\).*/\1/p')
    export TL_T0
    if [ -n "$json" ]; then
        "${follow[@]}" 2>/dev/null | timeline_filter
    elif [ -n "$unfolded" ]; then
        "${follow[@]}" 2>/dev/null | timeline_filter | "$here/tl-text.sh"
    else
        "${follow[@]}" 2>/dev/null | timeline_filter | "$here/tl-text.sh" | timeline_fold
    fi
}
