#!/usr/bin/env bash
# The SDIO link in the capture against the co-processor's own counts: every frame
# checks, the download requests and answers are as many as coprocsim counted, and
# each answer carries what coprocsim said it sent (sequence, offset, byte count).
. "$(dirname "$0")/lib.sh" "$1"
cap=$fixture/hub.pcapng
stats=$fixture/coproc-stats.json
tl=$fixture/hub/timeline.jsonl
[ -s "$cap" ] && [ -s "$stats" ] || fail "no capture or counters: the fixture did not run"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
counter() { sed -E "s/.*\"$1\":([0-9]+).*/\1/" "$stats"; }
bad=$(count "$cap" 'sdio && !(sdio.checksum_ok == 1)')
[ "$bad" -eq 0 ] || fail "$bad SDIO frames do not check"
requests=$(count "$cap" 'sdio.kind == "download_request"')
answers=$(count "$cap" 'sdio.kind == "download_answer"')
[ "$requests" -gt 10 ] || fail "only $requests download requests"
[ "$requests" -eq "$(counter requestsDown)" ] || fail "$requests requests captured, coprocsim took $(counter requestsDown)"
[ "$answers" -eq "$(counter answersUp)" ] || fail "$answers answers captured, coprocsim sent $(counter answersUp)"
# coprocsim's line for each answer: "download seq S kind K offset O length L: status X, N bytes of T".
grep -o 'coprocsim: download seq [0-9]* kind [0-9]* offset [0-9]* length [0-9]*: status [0-9-]*, [0-9]* bytes' "$tl" |
    awk '{ print $4, $8, $13 }' | sed 's/,//' >"$tmp/sim"
tsh -r "$cap" -Y 'sdio.kind == "download_answer"' -T fields -e sdio.dl.seq -e sdio.dl.offset -e sdio.dl.count \
    -e sdio.dl.status | awk '{ print $1, $2, $4 == 0 ? $3 : "x" }' | sed 's/ x$//' >"$tmp/cap"
awk '{ print $1, $2, $3 }' "$tmp/sim" >"$tmp/sim3"
diff <(sort "$tmp/sim3") <(sort "$tmp/cap") >"$tmp/d" || { head "$tmp/d"; fail "answers differ from coprocsim's lines"; }
frames=$(count "$cap" 'sdio')
ok "$frames SDIO frames check; $requests requests and $answers answers, as coprocsim counted"
