#!/usr/bin/env bash
# uarttap on two pty pairs (one a direction, as a sniffer cable gives them): a
# known byte stream each way becomes the packets the dissectors decode, bad CRC,
# line noise and XMODEM included.
. "$(dirname "$0")/lib.sh" "$1"
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
for side in mcu hub; do
    socat pty,raw,echo=0,link="$tmp/$side-w" pty,raw,echo=0,link="$tmp/$side-r" 2>"$tmp/socat-$side.log" &
    pids+=($!)
done
for _ in $(seq 100); do [ -e "$tmp/mcu-r" ] && [ -e "$tmp/hub-r" ] && break; sleep 0.05; done
[ -e "$tmp/mcu-r" ] && [ -e "$tmp/hub-r" ] || fail "socat made no ptys"
# A long gap: a loaded machine may pause between the pieces of one write, and a
# frame cut at a pause is what the tap must write, not what this test is about.
"$build/bin/uarttap" -c 15 --gap 5000 --mcu "$tmp/mcu-r" --hub "$tmp/hub-r" "$tmp/tap.pcapng" 2>"$tmp/tap.log" &
tap=$!
pids+=($tap)
# The tap has its devices open once it has written the capture's header.
for _ in $(seq 100); do [ -s "$tmp/tap.pcapng" ] && break; sleep 0.05; done
hexsend() { printf "$(echo "$2" | sed 's/\([0-9A-Fa-f][0-9A-Fa-f]\) */\\x\1/g')" >>"$tmp/$1-w"; }
# From the MCU: its hello, an ack, the same ack with a bad CRC, three bytes of
# noise, a sync ack, XMODEM ACK and NAK, the bootloader's text, a version reply
# sent twice (its acknowledgement lost).
hexsend mcu "AA 00 01 00 11 EA 59 AA 81 1C 73 AA 81 1C 74 00 11 22 AA 90 0C 71 06 15"
printf 'xmodem\r\n' >>"$tmp/mcu-w"
hexsend mcu "AA 11 01 20 80 87 A1 AA 11 01 20 80 87 A1"
# From the hub: a version query (no hello: that would start the numbering
# afresh between the two sendings above), a probe, XMODEM block 1 of 0xFF bytes,
# EOT, CAN.
hexsend hub "AA 25 01 20 80 9F 47 AA A0 5F 47 01 01 FE $(printf 'FF %.0s' $(seq 128)) ED A9 04 18"
for _ in $(seq 200); do kill -0 "$tap" 2>/dev/null || break; sleep 0.05; done
kill -0 "$tap" 2>/dev/null && { cat "$tmp/tap.log"; fail "the tap did not see 15 packets"; }
wait "$tap" || fail "uarttap failed: $(cat "$tmp/tap.log")"
decode() { # DIRECTION (1 in, 0 out)
    tsh -r "$tmp/tap.pcapng" -Y "frame.p2p_dir == $1" -T fields -E separator=, -e uplink.kind -e uplink.seq \
        -e uplink.cmd -e uplink.crc_ok -e xmodem.type -e xmodem.block -e xmodem.crc_ok -e _ws.col.Info |
        sed 's|,[^,]*$||' | tr '\n' ' '
}
got=$(decode 1)
want='data,0,0x00,1,,, ack,1,,1,,, ack,1,,0,,, ,,,,,, sync,0,,1,,, ,,,,ack,, ,,,,nak,, ,,,,text,, data,1,0x20,1,,, data,1,0x20,1,,, '
[ "$got" = "$want" ] || fail "from the MCU: $got (want $want)"
n=$(count "$tmp/tap.pcapng" 'frame.p2p_dir == 1 && uplink.not_a_frame')
[ "$n" -eq 1 ] || fail "noise packets: $n"
n=$(tsh -r "$tmp/tap.pcapng" -Y 'uplink.retransmission_of' -T fields -e frame.number -e uplink.retransmission_of |
    tr '\t\n' ', ')
first=$(tsh -r "$tmp/tap.pcapng" -Y 'uplink.cmd == 0x20 && frame.p2p_dir == 1' -T fields -e frame.number | head -n 1)
second=$(tsh -r "$tmp/tap.pcapng" -Y 'uplink.cmd == 0x20 && frame.p2p_dir == 1' -T fields -e frame.number | tail -n 1)
[ "$n" = "$second,$first " ] || fail "retransmission marks: '$n' (want frame $second of $first)"
got=$(decode 0)
want='data,5,0x20,1,,, probe,0,,1,,, ,,,,block,1,1 ,,,,eot,, ,,,,can,, '
[ "$got" = "$want" ] || fail "from the hub: $got (want $want)"
ok "uarttap on two pty pairs: 15 packets decoded as sent, the resent frame marked"
