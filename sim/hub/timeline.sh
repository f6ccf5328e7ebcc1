# The timeline's writers, sourced by hub-boot.sh. Every writer appends whole JSON
# lines to $tl (O_APPEND, one write per line, so lines of several writers never mix),
# each starting with {"t":SECONDS.FRACTION,"wire":...}: sorted on "t" they are one
# timeline of every wire. tl-text.sh turns them into timeline.txt for a person.
#   bus / cloud: every message on either broker (mosquitto_sub, stamped on arrival)
#   uart:        every frame between uplinkd and the MCU (mcusim --trace)
#   sdio:        every frame between cobridge and the co-processor (coprocsim -v lines)
#   hub:         process starts, exits, reboots (this script)

tl_json_text() { # TEXT: the text as a JSON string body
    local s=${1//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\t'/ }
    printf '%s' "${s//$'\r'/}"
}

tl_event() { # KIND TEXT EXTRA-MEMBERS
    local extra=${3:+,$3}
    printf '{"t":%s,"wire":"hub","kind":"%s","text":"%s"%s}\n' \
        "$EPOCHREALTIME" "$1" "$(tl_json_text "$2")" "$extra" >>"$tl"
}

tl_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A subscriber's stdio writes a line longer than its buffer (a raw record's hex)
# in pieces, between which another writer's line would land: perl takes whole
# lines from the pipe and appends each with one write.
tl_sub() { # NAME COMMAND...: the command's lines appended to the timeline
    local name=$1; shift
    start "$name" bash -c 'tl=$0; exec perl -e '\''open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!"; while (<STDIN>) { syswrite($f, $_) }'\'' "$tl" < <(exec stdbuf -oL "$@")' "$tl" "$@"
}

# Three subscribers: texts as escaped strings, raw records as hex, on each broker.
# stdbuf: a line reaches the file as the message arrives, not when a buffer fills.
tl_start_capture() {
    local fmt_text='{"t":%U,"wire":"WIRE","topic":"%t","retain":%r,"payload":%j}'
    local fmt_raw='{"t":%U,"wire":"WIRE","topic":"%t","len":%l,"hex":"%x"}'
    : >>"$tl"
    tl_sub capture-bus mosquitto_sub --unix "$HUBSIM_BUS" -i hubsim-tl-bus \
        -t 'hub/q/+/json/+' -t 'sim/#' -F "${fmt_text/WIRE/bus}"
    tl_sub capture-bus-raw mosquitto_sub --unix "$HUBSIM_BUS" -i hubsim-tl-bus-raw \
        -t 'hub/q/+/raw/+' -F "${fmt_raw/WIRE/bus}"
    # Not the counters hubsim status asks coprocsim for every 2 s, nor the probes of
    # the scenarios' responders.
    tl_sub capture-cloud mosquitto_sub --unix "$HUBSIM_CLOUD" -i hubsim-tl-cloud \
        -t '#' -T sim/coproc/stats -T sim/coproc/state -T 'sim/hubsim/#' -F "${fmt_text/WIRE/cloud}"
    start timeline-text sh -c 'tail -n +1 -F "$0" 2>/dev/null | "$1" >"$2"' "$tl" "$here/tl-text.sh" "$root/timeline.txt"
}
