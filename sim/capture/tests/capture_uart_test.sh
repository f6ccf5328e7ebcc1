#!/usr/bin/env bash
# Every UART packet of the run against the timeline: until the update begins,
# each frame the MCU sent is one packet that decodes to the frame's own kind,
# sequence number, client id, command and payload, and each frame the MCU took is
# a good packet of the hub's; a packet shows as bad (bad CRC, wrong length, no
# frame) exactly when the line noise damaged it.
. "$(dirname "$0")/lib.sh" "$1"
cap=$fixture/hub.pcapng
tl=$fixture/hub/timeline.jsonl
[ -s "$cap" ] || fail "no capture: the fixture did not run"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The update begins where the bootloader shows its handshake.
boot=$(tsh -r "$cap" -Y 'xmodem.type == "text"' -T fields -e frame.time_epoch | head -n 1)
[ -n "$boot" ] || fail "no bootloader handshake in the capture"
# Capture: direction, good, kind, seq, cid, cmd, payload (lowercase hex).
tsh -r "$cap" -Y "frame.interface_id == 0 && frame.time_epoch < $boot" -T fields -E separator=, \
    -e frame.p2p_dir -e uplink.crc_ok -e uplink.kind -e uplink.seq -e uplink.cid -e uplink.cmd -e uplink.payload \
    >"$tmp/capture"
# Timeline: the raw packets in order with their damage, and the decoded frames.
awk -v boot="$boot" -F'"t":' '$2 + 0 < boot' "$tl" >"$tmp/before"
grep '"wire":"raw","link":"uart"' "$tmp/before" |
    sed -E 's/.*"dir":"(in|out)".*/\1/; t; d' >"$tmp/raw-dir"
grep '"wire":"raw","link":"uart"' "$tmp/before" |
    sed -E 's/.*"damaged":([0-9]+).*/\1/; t; s/.*/0/' >"$tmp/raw-damage"
n_cap=$(wc -l <"$tmp/capture")
n_raw=$(wc -l <"$tmp/raw-dir")
[ "$n_cap" -eq "$n_raw" ] || fail "$n_cap packets captured, $n_raw on the wire"
[ "$n_cap" -gt 50 ] || fail "only $n_cap UART packets before the update"
# Bad exactly where damaged.
paste -d, "$tmp/raw-damage" "$tmp/capture" | awk -F, '
    { good = ($3 == "1"); damaged = ($1 > 0)
      if (good == damaged) { printf "packet %d: damaged %s, decoded %s\n", NR, $1, $0; bad++ }
      if (damaged) d++ }
    END { printf "%d damaged packets\n", d; if (bad || d == 0) exit 1 }' || fail "bad CRCs not exactly on the damaged frames"
# The frames the MCU sent (the timeline traces each as it leaves, before the
# line), in order, against every inbound packet.
fields='s/.*"kind":"([a-z]+)".*"seq":([0-9]+).*/\1,\2,,,/; t; d'
grep '"wire":"uart","dir":"mcu>hub"' "$tmp/before" |
    sed -E 's/.*"kind":"data","cid":([0-9]+),"seq":([0-9]+),"cmd":"(..)","len":[0-9]+,"payload":"([^"]*)".*/data,\2,\1,0x\3,\4/; t; '"$fields" |
    tr 'A-F' 'a-f' | sed 's/ //g' >"$tmp/tl-in"
# Inbound packets and the MCU's frames pair one to one; each undamaged one decodes
# to the frame's own fields.
paste -d, "$tmp/raw-damage" "$tmp/capture" |
    awk -F, '$2 == "1" { print $1 " " $4 "," $5 "," ($4 == "data" ? $6 "," $7 "," $8 : ",,") }' >"$tmp/cap-in"
[ "$(wc -l <"$tmp/cap-in")" -eq "$(wc -l <"$tmp/tl-in")" ] ||
    fail "$(wc -l <"$tmp/cap-in") inbound packets, $(wc -l <"$tmp/tl-in") frames sent by the MCU"
paste -d' ' "$tmp/cap-in" "$tmp/tl-in" | awk '$1 == 0 && $2 != $3 { print NR ": " $0; bad++ } END { exit bad > 0 }' ||
    fail "the MCU's frames differ from the timeline"
# The hub's frames the MCU took: the good outbound packets.
grep '"wire":"uart","dir":"hub>mcu"' "$tmp/before" |
    sed -E 's/.*"kind":"data","cid":([0-9]+),"seq":([0-9]+),"cmd":"(..)","len":[0-9]+,"payload":"([^"]*)".*/data,\2,\1,0x\3,\4/; t; '"$fields" |
    tr 'A-F' 'a-f' | sed 's/ //g' >"$tmp/tl-out"
awk -F, '$1 == "0" && $2 == "1" { print $3 "," $4 "," ($3 == "data" ? $5 "," $6 "," $7 : ",,") }' "$tmp/capture" >"$tmp/cap-out"
diff "$tmp/tl-out" "$tmp/cap-out" >"$tmp/diff-out" || { head -20 "$tmp/diff-out"; fail "the hub's frames differ from the timeline"; }
# Retransmissions: the line noise makes some; each marked one is the frame it
# names, sent again the same way.
tsh -r "$cap" -Y "frame.interface_id == 0 && uplink.kind == \"data\"" -T fields -E separator=, \
    -e frame.number -e uplink.retransmission_of -e frame.p2p_dir -e uplink.control -e uplink.cmd -e uplink.payload \
    >"$tmp/data"
awk -F, '{ frame[$1] = $3 "," $4 "," $5 "," $6 }
     $2 != "" { n++; if ($2 >= $1 || frame[$2] != frame[$1]) { print "frame " $1 " is no resending of " $2; bad++ } }
     END { printf "%d retransmissions\n", n; exit bad > 0 }' "$tmp/data" || fail "retransmissions wrongly marked"
ok "$n_cap UART packets: $(wc -l <"$tmp/cap-in") from the MCU, $(wc -l <"$tmp/cap-out") good from the hub, as the timeline"
