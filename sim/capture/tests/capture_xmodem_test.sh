#!/usr/bin/env bash
# The update's XMODEM transfer from the capture alone: blocks numbered 1, 2, ...
# wrapping from 255 to 0, each CRC good and acknowledged, and their data put back
# together equal to the MCU image of the package (padded with 0xFF to a block).
. "$(dirname "$0")/lib.sh" "$1"
cap=$fixture/hub.pcapng
image=$fixture/hub/www/images/mcu.bin
[ -s "$cap" ] && [ -s "$image" ] || fail "no capture or image: the fixture did not run"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The first transfer: blocks up to the first EOT (a resent block follows its NAK).
tsh -r "$cap" -Y 'xmodem.type == "block" || xmodem.type == "eot" || xmodem.type == "nak"' -T fields \
    -e xmodem.type -e xmodem.block -e xmodem.crc_ok -e xmodem.data >"$tmp/x"
awk '$1 == "eot" { exit } $1 == "nak" { drop = 1; next }
     $1 == "block" { if (drop && n > 0) n--; drop = 0; num[++n] = $2; ok[n] = $3; data[n] = $4 }
     END { for (i = 1; i <= n; i++) print num[i], ok[i], data[i] }' "$tmp/x" >"$tmp/blocks"
n=$(wc -l <"$tmp/blocks")
want=$(( ($(stat -c %s "$image") + 127) / 128 ))
[ "$n" -eq "$want" ] || fail "$n blocks, the image makes $want"
[ "$want" -gt 256 ] || fail "the image is too small to wrap the block number"
awk '{ if ($1 != NR % 256) { print "block " NR " numbered " $1; bad++ } if ($2 != 1) { print "block " NR " bad CRC"; bad++ } }
     END { exit bad > 0 }' "$tmp/blocks" || fail "block numbers or CRCs wrong"
awk '{ print $3 }' "$tmp/blocks" | perl -ne 'chomp; print pack("H*", $_)' >"$tmp/sent"
{ cat "$image"; head -c $(( want * 128 - $(stat -c %s "$image") )) /dev/zero | tr '\0' '\377'; } >"$tmp/padded"
cmp "$tmp/sent" "$tmp/padded" || fail "the blocks' data differ from the image"
ok "$n blocks (1..255, 0..$(( (n - 1) % 256 ))) equal the MCU image"
