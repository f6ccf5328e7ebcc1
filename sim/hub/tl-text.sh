#!/usr/bin/env bash
# The timeline for a person: each JSON line of standard input (timeline.jsonl) as
# one line "SECONDS WIRE WHAT", seconds counted from the first line.
#   tl-text.sh <timeline.jsonl >timeline.txt
# TL_T0 (seconds) counts from that time instead: a filtered view keeps the times of
# the whole timeline.
exec awk -v t0="${TL_T0:-}" '
function member(name,    re, v) {
    # A string member as written by our writers: "name":"..." with \" inside.
    re = "\"" name "\":\"([^\"\\\\]|\\\\.)*\""
    if (!match($0, re)) return ""
    v = substr($0, RSTART + length(name) + 4, RLENGTH - length(name) - 5)
    gsub(/\\"/, "\"", v)
    gsub(/\\\\/, "\\", v)
    return v
}
function number(name,    re) {
    re = "\"" name "\":-?[0-9.]+"
    if (!match($0, re)) return ""
    return substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 3)
}
{
    t = number("t")
    if (t == "") next
    if (t0 == "") t0 = t
    wire = member("wire")
    if (wire == "raw") next   # the packets as bytes are for the capture (hubpcap)
    if (wire == "bus" || wire == "cloud") {
        what = member("topic")
        if ($0 ~ /"hex":"/) what = what " [" number("len") " bytes] " substr(member("hex"), 1, 96)
        else what = what " " member("payload")
        if ($0 ~ /"retain":1/) what = what " (retained)"
    } else if (wire == "uart") {
        what = member("event")
        if (what == "") {
            what = member("dir") " " member("kind") " seq " number("seq")
            if (member("kind") == "data")
                what = what " cid " number("cid") " cmd " member("cmd") " " member("payload")
        }
    } else {
        what = member("text")
        sub(/^coprocsim: /, "", what)
    }
    if (length(what) > 400) what = substr(what, 1, 400) "..."
    printf "%10.3f %-5s %s\n", t - t0, wire, what
    fflush()
}'
