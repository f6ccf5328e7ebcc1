#!/usr/bin/env bash
# A method and a trace id as filters: the cloud's request and the hub's answer on
# the cloud, the same two on the SDIO link, the JSON through Wireshark's own
# dissector.
. "$(dirname "$0")/lib.sh" "$1"
cap=$fixture/hub.pcapng
[ -s "$cap" ] || fail "no capture: the fixture did not run"
f='cloud.method == "addSensorNotify" && cloud.trace_id == "cap-7"'
dirs=$(tsh -r "$cap" -Y "$f" -T fields -e frame.p2p_dir -e cloud.topic | sort | tr '\t\n' ' /')
[ "$dirs" = "0 cloud/hub/up/1 cloud/hub/down/" ] || fail "cloud packets: $dirs"
n=$(count "$cap" "$f && json.member_with_value == \"code:0\"")
[ "$n" -eq 1 ] || fail "the answer's code through the JSON dissector: $n"
n=$(count "$cap" 'sdio.method == "addSensorNotify" && sdio.trace_id == "cap-7"')
[ "$n" -eq 2 ] || fail "$n SDIO frames of the request and its answer"
n=$(count "$cap" 'cloud.method == "upgradeDevice"')
[ "$n" -ge 1 ] || fail "no upgradeDevice on the cloud"
n=$(count "$cap" 'bus.method == "addSensorNotify" && bus.trace_id == "cap-7"')
[ "$n" -ge 2 ] || fail "$n bus messages of the request and its answer"
ok "the request and its answer by method and trace id, on the cloud, the SDIO link and the bus"
