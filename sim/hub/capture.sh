# The hub's wires as pcapng, sourced by hubsim (see sim/capture/README.md):
#   hubsim capture FILE [--live]   the timeline so far (--live: and on, until down)
#   hubsim up|run --pcapng FILE    the run's capture, written as it goes
# FILE may be a FIFO that `wireshark -k -i FILE` or `tshark -i FILE` reads.
# The simulators log their UART and SDIO packets as bytes into the timeline
# (SIM_WIRE_LOG, "wire":"raw" lines); sim/capture's hubpcap turns those and the
# bus and cloud lines into the capture.

# Set by hubsim's option loop, which runs before this file is sourced.
capture_pcapng=${capture_pcapng:-}   # --pcapng FILE
capture_live=${capture_live:-}       # --live
capture_file=${capture_file:-}       # capture FILE

# The wire log goes wherever the timeline goes (not with HUBSIM_TIMELINE=0).
# Before the hub starts: a capture asked for without a timeline is refused here.
capture_prepare() {
    if [ -n "$capture_pcapng" ]; then
        [ "${HUBSIM_TIMELINE:-1}" != 0 ] || die "--pcapng needs the timeline (HUBSIM_TIMELINE=0 records no wire)"
        capture_tool
    fi
    [ "${HUBSIM_TIMELINE:-1}" = 0 ] || echo "export SIM_WIRE_LOG='$root/timeline.jsonl'" >>"$root/hubsim.env"
}

capture_tool() {
    [ -x "$build/bin/hubpcap" ] || die "$build/bin/hubpcap is missing (cmake --build in $build --target hubpcap)"
}

# A live capture beside a run that is up; it ends by itself once the hub is down.
capture_follow_start() {
    [ -n "$capture_pcapng" ] || return 0
    capture_tool
    local p
    p=$(cat "$root/hubsim.pid")
    setsid "$build/bin/hubpcap" --follow --while-pid "$p" "$root/timeline.jsonl" "$capture_pcapng" \
        >>"$root/log/hubpcap.log" 2>&1 </dev/null &
    echo $! >"$run/hubpcap.pid"
    echo "hubsim: capturing to $capture_pcapng"
}

# At down, before the timeline is sorted in place: the follower reads its last
# lines, then ends (one whose FIFO no reader opened is ended here).
capture_follow_stop() {
    local p i
    p=$(cat "$run/hubpcap.pid" 2>/dev/null) || return 0
    rm -f "$run/hubpcap.pid"
    for i in $(seq 200); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.05; done
    kill -TERM "$p" 2>/dev/null
}

capture_command() {
    [ -n "$capture_file" ] || { echo "hubsim: capture needs a file (try -h)" >&2; exit 2; }
    [ -s "$root/timeline.jsonl" ] || die "no timeline in $root"
    capture_tool
    if [ -n "$capture_live" ]; then
        running || die "not up in $root: --live follows a run that is going on"
        exec "$build/bin/hubpcap" --follow --while-pid "$(cat "$root/hubsim.pid")" "$root/timeline.jsonl" "$capture_file"
    fi
    # Writers stamp on arrival: sorted, the packets of all wires are in time order.
    sort -s -t: -k2,2 -n "$root/timeline.jsonl" | "$build/bin/hubpcap" - "$capture_file"
}
