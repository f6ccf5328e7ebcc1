#!/usr/bin/env bash
# The dissectors given damaged input: random packets on every wire, some opening
# like a frame, an XMODEM block or an SDIO header, and real frames cut short. tshark
# decodes the whole capture without a Lua error, and every UART and SDIO packet is
# marked as an error (malformed or a bad checksum).
. "$(dirname "$0")/lib.sh" "$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
randhex() { head -c "$1" /dev/urandom | od -An -tx1 -v | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
line() { printf '{"t":1700000000.%06d,"wire":"raw","link":"%s","dir":"%s","hex":"%s"}\n' "$1" "$2" "$3" "$4"; }
n=0
{
    for i in $(seq 120); do
        starts=("" "aa " "01 " "a5 ")
        s=${starts[RANDOM % 4]}
        line $((n += 1)) uart $([ $((i % 2)) = 0 ] && echo in || echo out) "$s$(randhex $((8 + RANDOM % 300)))"
        line $((n += 1)) sdio in "$s$(randhex $((8 + RANDOM % 2600)))"
    done
    # Real frames cut short: a data frame, a control frame, a block, an SDIO header.
    for cut in 1 2 3 5 6; do line $((n += 1)) uart in "$(echo "AA 00 01 00 11 EA 59" | cut -d' ' -f1-$cut)"; done
    for cut in 1 2 3; do line $((n += 1)) uart out "$(echo "AA 81 1C 73" | cut -d' ' -f1-$cut)"; done
    line $((n += 1)) uart out "01 01 FE $(randhex 60)"
    for cut in 1 5 9 12; do line $((n += 1)) sdio out "$(echo "A5 22 00 07 00 00 01 28 B0 00 01 02 03" | cut -d' ' -f1-$cut)"; done
    # Bus and cloud: random topics and payloads, JSON cut short, no zero byte.
    for i in $(seq 40); do
        printf '{"t":1700000001.%06d,"wire":"bus","topic":"hub/q/%d/raw/1","len":9,"hex":"%s"}\n' $((n += 1)) $i "$(randhex $((1 + RANDOM % 200)))"
        printf '{"t":1700000001.%06d,"wire":"cloud","topic":"cloud/hub/up","payload":{"payloadlen":20,"payload":"{\\"method\\":\\"x%d"}}\n' $((n += 1)) $i
    done
} >"$tmp/timeline.jsonl"
"$build/bin/hubpcap" "$tmp/timeline.jsonl" "$tmp/random.pcapng" 2>/dev/null || fail "hubpcap failed"
tsh -r "$tmp/random.pcapng" -V >"$tmp/decoded" || fail "tshark stopped on the random packets"
if grep -n 'Lua Error' "$tmp/decoded" | head -5; then fail "a Lua error in the dissectors"; fi
total=$(count "$tmp/random.pcapng" 'frame')
[ "$total" -eq "$n" ] || fail "$total packets decoded of $n"
clean=$(count "$tmp/random.pcapng" 'frame.interface_id <= 1 && !(_ws.expert.severity == error)')
[ "$clean" -eq 0 ] || fail "$clean random UART or SDIO packets not marked"
ok "$n random and cut packets decoded without a Lua error, every UART and SDIO one marked"
