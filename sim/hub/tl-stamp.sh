#!/usr/bin/env bash
# Stamps each line of standard input as a timeline event of one wire:
#   PROGRAM | tl-stamp.sh WIRE TIMELINE.jsonl
# The line goes to the timeline as {"t":...,"wire":WIRE,"text":LINE}, appended
# whole, and also to standard output (the program's log).
set -u
wire=$1
tl=$2
while IFS= read -r line; do
    printf '%s\n' "$line"
    s=${line//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\t'/ }
    s=${s//$'\r'/}
    printf '{"t":%s,"wire":"%s","text":"%s"}\n' "$EPOCHREALTIME" "$wire" "$s" >>"$tl"
done
