#!/usr/bin/env bash
# Every door of the simulators and scripts: a bad option, a missing or bad value, a
# folder or unreadable path where a file goes, a path without rights, a number out of
# range. Each row: the exit status the help promises, a text the one error line
# holds, the command. Nothing may run on, print a bash line number or abort.
set -u
src=${HUB_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
bin=${HUB_BINARY_DIR:-$src/build/dev}/bin
work=$(mktemp -d /tmp/doors-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/folder"
printf 'say fine\n' >"$work/ok.scn"
hubsim=$src/sim/hub/hubsim
root=(--root "$work/root")
fails=0

# STATUS|TEXT|COMMAND (the command is split on blanks; W is the work folder)
rows=$(cat <<'ROWS'
2|unknown option --frob|MCUSIM --frob
2|-v needs a value|MCUSIM -v
2|-v: bad value '300'|MCUSIM -v 300
2|--drop: bad value '2'|MCUSIM --drop 2
2|--retrans: bad value '0'|MCUSIM --retrans 0
2|--restart-every: bad value '0'|MCUSIM --restart-every 0
2|unexpected argument|MCUSIM stray
1|cannot write the path file /nonexistent/dir/x.link|MCUSIM -L /nonexistent/dir/x.link
1|cannot open the line /nonexistent/tty|MCUSIM -D /nonexistent/tty
2|cannot open the trace file W/folder|MCUSIM --trace W/folder
2|unknown option --frob|COPROCSIM --frob
2|--heartbeat needs a value|COPROCSIM --heartbeat
2|--heartbeat: bad value '-1'|COPROCSIM --heartbeat -1
2|--drop: bad value 'x'|COPROCSIM --drop x
1|cannot write /proc/x.part|COPROCSIM --link-file /proc/x --cloud unix:W/no.sock
2|unknown option --frob|ZBSIM --frob
2|-n needs a value|ZBSIM -n
2|-n takes 0 to 64|ZBSIM -n 65
2|-p takes 1 to 86400|ZBSIM -p 0
2|--resume needs a value|ZBSIM --resume
2|cannot read W/folder: Is a directory|ZBSIM --resume W/folder
2|cannot read W/none.json|ZBSIM --resume W/none.json
2|no command given|HUBSIM
2|unknown command 'frob'|HUBSIM frob
2|unknown option '--frob'|HUBSIM up --frob
2|--sensors needs a value|HUBSIM up --sensors
2|--sensors takes 0 to 64 sensors, not '100'|HUBSIM up --sensors 100 ROOT
2|--sensors takes 0 to 64 sensors, not 'many'|HUBSIM up --sensors many ROOT
2|--scale takes a positive number|HUBSIM up --scale 0 ROOT
2|--scale takes a positive number|HUBSIM run W/ok.scn --scale -3 ROOT
2|--detach is not an option of run|HUBSIM run W/ok.scn --detach
2|--root needs a value|HUBSIM status --root
2|--root W/ok.scn is not a folder|HUBSIM status --root W/ok.scn
2|--root /proc/x: cannot make or write that folder|HUBSIM up --root /proc/x
2|no build tree at W/none|HUBSIM up --build W/none ROOT
2|W/folder is a folder, not a scenario file|HUBSIM run W/folder ROOT
2|no scenario file W/none.scn|HUBSIM run W/none.scn ROOT
2|run needs a scenario file|HUBSIM run ROOT
2|--wire takes uart, sdio, bus, cloud or hub|HUBSIM timeline --wire radio ROOT
1|not up in|HUBSIM status ROOT --build W/none
0|not up in|HUBSIM down ROOT --build W/none
1|no timeline in|HUBSIM timeline ROOT --build W/none
2|unknown argument '--frob'|HUBNS --frob -- true
2|--root needs a value|HUBNS --root
2|--bin W/none is not a folder|HUBNS --bin W/none -- true
2|--root W/ok.scn is not a folder|HUBNS --root W/ok.scn -- true
2|--root /proc/x: cannot make|HUBNS --root /proc/x -- true
2|no command given|HUBNS --root W/ns
2|--uboot needs a value|MKPLATFORM --uboot
2|bad size 'x'|MKPLATFORM --kernel-size x W/plat
2|unknown option '--frob'|MKPLATFORM --frob W/plat
2|unknown argument '--frob'|RUNSH --frob
2|--root needs a folder|RUNSH --root
2|--root W/ok.scn is not a folder|RUNSH --root W/ok.scn
2|takes no arguments, not '--frob'|TESTSH --frob
ROWS
)

check_row() { # STATUS TEXT WORDS...
    local want=$1 text=$2 out rc
    shift 2
    out=$(timeout 30 "$@" 2>&1 </dev/null)
    rc=$?
    local why=
    [ "$rc" -ne 124 ] || why="still running after 30 s"
    [ -n "$why" ] || [ "$rc" -eq "$want" ] || why="exit status $rc, not $want"
    [ -n "$why" ] || grep -qF -- "$text" <<<"$out" || why="no '$text' in the output"
    [ -n "$why" ] || ! grep -qE 'line [0-9]+:|terminate called|Aborted|Traceback|command not found' <<<"$out" ||
        why="a crash or a bash line number"
    if [ -z "$why" ]; then echo "ok   $*"; else
        echo "FAIL $*: $why"; sed 's/^/     | /' <<<"$out" | head -n 8; fails=$((fails + 1)); fi
}

while IFS='|' read -r want text command; do
    [ -n "$want" ] || continue
    text=${text//W/$work}
    words=()
    for w in $command; do
        case "$w" in
            MCUSIM) words+=("$bin/mcusim") ;;
            COPROCSIM) words+=("$bin/coprocsim") ;;
            ZBSIM) words+=("$bin/zbsim") ;;
            HUBSIM) words+=("$hubsim") ;;
            HUBNS) words+=("$src/sim/ns/hubns.sh") ;;
            MKPLATFORM) words+=("$src/sim/platform/mkplatform.sh") ;;
            RUNSH) words+=("$src/scripts/run.sh") ;;
            TESTSH) words+=("$src/scripts/test.sh") ;;
            ROOT) words+=("${root[@]}") ;;
            *) words+=("${w//W/$work}") ;;
        esac
    done
    check_row "$want" "$text" "${words[@]}"
done <<<"$rows"

# hubsim run --check: the first bad line of a scenario, by its number; run itself
# refuses the same file before anything comes up (no build tree needed for either).
scenario_rows=$(cat <<'ROWS'
frob the hub|unknown step 'frob'
wait 2x|wait takes a duration
wait|wait takes a duration
sensors many|sensors takes 0 to 64
sensors 100|sensors takes 0 to 64
scale 0|scale takes a positive number
expect radio "x" within 3s|no wire 'radio'
expect cloud cloud/hub/up "code":0 within|'within' needs a duration
expect cloud cloud/hub/up "code":0 within 2x|'2x' is no duration
expect cloud cloud/hub/up within 3s|expect cloud needs a topic filter and a text
expect none hub reboot within 3s|'expect none' takes 'for DURATION'
expect count many hub reboot within 3s|expect count takes a count
expect program imgkeeper sideways|expect program NAME up|down
cloud send {not json|cloud send needs a JSON message
cloud shout {}|cloud takes send, answer or reply
sensor set 00158d0000000001|sensor set ID KEY=VALUE
sensor dance 00158d0000000001|sensor takes set, silent
fault mcu noise 2|fault mcu noise takes a fraction
fault toaster on|no fault 'toaster on'
ROWS
)
while IFS='|' read -r line text; do
    [ -n "$line" ] || continue
    printf '# a scenario\nsay start\n%s\nsay end\n' "$line" >"$work/bad.scn"
    check_row 2 "bad.scn:3: $text" "$hubsim" run "$work/bad.scn" --check
    check_row 2 "bad.scn:3:" "$hubsim" run "$work/bad.scn" --root "$work/root" --build "$work/none"
done <<<"$scenario_rows"
for f in "$src"/sim/hub/scenarios/*.scn; do
    check_row 0 "every line is a step" "$hubsim" run "$f" --check
done

[ "$fails" -eq 0 ] && echo "all passed" || { echo "$fails failed"; exit 1; }
