#!/usr/bin/env bash
# Every command `hubsim up` prints in its welcome, run as printed (from the welcome's
# own text), each with what it must bring about. The followers (the timeline, the
# bus and the cloud subscriptions) run meanwhile and must have shown traffic; the
# stop line must leave nothing running.
set -u
src=${HUB_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${HUB_BINARY_DIR:-$src/build/dev}
work=$(mktemp -d /tmp/welcome-test.XXXXXX)
root=$work/hub
fails=0
check() { # NAME COMMAND...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
cleanup() {
    "$src/sim/hub/hubsim" down --root "$root" >/dev/null 2>&1
    local p
    for p in "${followers[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
followers=()
trap cleanup EXIT

until_true() { # SECONDS TEST...
    local n=$(( $1 * 10 )); shift
    while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.1; n=$((n - 1)); done
    return 1
}
# A timeline line of the topic holding both texts (payload quotes unescaped).
holds() { # TOPIC TEXT TEXT
    grep -F "\"topic\":\"$1\"" "$root/timeline.jsonl" | sed 's/\\"/"/g' | grep -F -- "$2" | grep -qF -- "$3"
}

welcome=$("$src/sim/hub/hubsim" up --detach --sensors 1 --root "$root" --build "$build" 2>&1)
rc=$?
echo "$welcome"
check "hubsim up --detach" test "$rc" = 0
[ "$rc" = 0 ] || exit 1

declare -A cmd=()
order=()
while IFS= read -r line; do
    [[ $line =~ ^\ \ ([a-z][a-z ]*):\ +(.+)$ ]] || continue
    label=${BASH_REMATCH[1]}
    [ "$label" != files ] || continue
    cmd[$label]=${BASH_REMATCH[2]}
    order+=("$label")
done <<<"$welcome"
# What each command must bring about; a label the welcome prints without a row here
# fails, so a new command cannot go untested.
declare -A expect=(
    [timeline]=follower [hub bus]=follower [the cloud]=follower
    [list sensors]='holds|cloud/hub/up|"method":"getSubdevData"|"code":0'
    [add a sensor]='holds|cloud/hub/up|"traceId":"add-1"|"code":0'
    [steer it]='holds|hub/q/2/json/3|"method":"propertyNotify"|"tempInF":75'
    [an update]='holds|cloud/hub/up|"method":"reportFirmUpV2"|"latestVersion":"1.2.83"'
    [line noise]="grep|-q|noise 0.01|$root/log/mcusim.log"
    [status]=status [stop]=stop
)
check "the welcome prints commands" test "${#order[@]}" -ge 8

for label in "${order[@]}"; do
    c=${cmd[$label]}
    e=${expect[$label]:-}
    case "$e" in
        '') check "$label: a row in this test ($c)" false ;;
        follower)
            bash -c "$c" >"$work/follow.${label// /_}" 2>&1 &
            followers+=($!) ;;
        status)
            out=$(bash -c "$c" 2>&1)
            check "$label: $c" grep -q 'programs (pid in' <<<"$out" ;;
        stop)
            # The followers have seen traffic by now (every step above caused some).
            for f in "$work"/follow.*; do check "follower ${f##*.} showed traffic" test -s "$f"; done
            launcher=$(cat "$root/hubsim.pid")
            check "$label: $c" bash -c "$c"
            check "$label: the hub is down" bash -c "[ -n '$launcher' ] && ! kill -0 '$launcher' 2>/dev/null"
            check "the timeline follower ended with the hub" until_true 10 bash -c "! kill -0 ${followers[0]} 2>/dev/null" ;;
        *)
            check "$label: runs ($c)" bash -c "$c"
            IFS='|' read -r -a test <<<"$e"
            check "$label: ${test[*]}" until_true 60 "${test[@]}" ;;
    esac
done
# The timeline of that hour, filtered: every line of a method, of a trace, of a wire,
# and the idle link folded.
hubsim=$src/sim/hub/hubsim
only() { # PATTERN COMMAND...: at least one line, and every line holds PATTERN
    local pattern=$1 out
    shift
    out=$("$@") && [ -n "$out" ] || return 1
    ! grep -vE -- "$pattern" <<<"$out" | head -n 3 | grep .
}
check "timeline --method" only 'addSensorNotify' "$hubsim" timeline --all --root "$root" --method addSensorNotify
check "timeline --trace --json" only '\\"traceId\\":\\"add-1\\"' "$hubsim" timeline --all --json --root "$root" --trace add-1
check "timeline --wire uart,hub" only '^ *[0-9.]+ (uart|hub) ' "$hubsim" timeline --all --root "$root" --wire uart,hub
check "timeline --topic" only ' cloud/hub/up ' "$hubsim" timeline --all --root "$root" --topic 'cloud/+/up'
check "timeline folds the idle link" bash -c "'$hubsim' timeline --all --root '$root' --wire uart | grep -q 'idle probe/ack frames'"
check "timeline --unfolded does not" bash -c "! '$hubsim' timeline --all --unfolded --root '$root' --wire uart | grep -q 'idle probe/ack frames'"

[ "$fails" -eq 0 ] && echo "all passed" || { echo "$fails failed"; exit 1; }
