#!/usr/bin/env bash
# The fixture: one hub run with the capture on (sim/capture/tests/capture.scn),
# the co-processor's own counters asked at its end, then the capture made again
# after the fact from the timeline.
#   capture_run.sh BUILD_DIR
. "$(dirname "$0")/lib.sh" "$1"
rm -rf "$fixture"
mkdir -p "$fixture"
hub=$fixture/hub
# Over 255 blocks of 128 bytes: the MCU image makes the block number wrap.
HUBSIM_MCU_IMAGE_SIZE=40000 "$src/sim/hub/hubsim" run "$here/capture.scn" --root "$hub" --build "$build" \
    --keep --pcapng "$fixture/live.pcapng" || { "$src/sim/hub/hubsim" down --root "$hub"; fail "the scenario failed"; }
# The co-processor's counters, as it publishes them when asked.
mosquitto_sub --unix "$hub/cloud.sock" -t sim/coproc/state -C 1 -W 20 >"$fixture/coproc-stats.json" &
sub=$!
for _ in $(seq 100); do
    [ -s "$fixture/coproc-stats.json" ] && break
    mosquitto_pub --unix "$hub/cloud.sock" -t sim/coproc/stats -m 1
    sleep 0.2
done
wait "$sub"
"$src/sim/hub/hubsim" down --root "$hub" >/dev/null
[ -s "$fixture/coproc-stats.json" ] || fail "coprocsim gave no counters"
"$src/sim/hub/hubsim" capture "$fixture/hub.pcapng" --root "$hub" --build "$build" 2>"$fixture/hubpcap.log" ||
    fail "hubsim capture failed: $(cat "$fixture/hubpcap.log")"
# Every timeline line whole: a line written in pieces would lose its packet and the
# one that landed inside it.
if grep 'no JSON' "$fixture/hubpcap.log"; then fail "the timeline holds broken lines"; fi
live=$(tsh -r "$fixture/live.pcapng" -T fields -e frame.number | wc -l)
after=$(tsh -r "$fixture/hub.pcapng" -T fields -e frame.number | wc -l)
# The live capture ends with the hub; the one made after the fact holds the same.
[ "$live" -gt 0 ] && [ "$live" -eq "$after" ] || fail "live capture $live packets, after the fact $after"
ok "hub run captured: $after packets"
