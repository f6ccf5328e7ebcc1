#!/usr/bin/env bash
# An interrupted test leaves no process behind. spawn_helper starts through the
# tests' own spawnProcess what tests start (the whole simulated hub, a shell with a
# child of its own, a command in the namespace launcher), all meant to run until
# stopped; then it gets what Ctrl-C sends (SIGINT), in a second round what a CTest
# time-out sends (SIGKILL; without the bare shell, see spawn_helper.cpp). Every process it started must end. They are told apart
# by a mark in their environment, which every child inherits.
set -u
build=${HUB_BINARY_DIR:?}
work=$(mktemp -d /tmp/interrupt-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0

marked() { # MARK: pids of the processes whose environment holds it
    grep -lsaz -x "HUBTEST_MARK=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's,^/proc/\([0-9]*\)/environ$,\1,'
}
until_true() { # SECONDS TEST...
    local n=$(( $1 * 5 )); shift
    while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.2; n=$((n - 1)); done
    return 1
}
none_left() { [ -z "$(marked "$1")" ]; }

round() { # SIGNAL [--no-shell]
    local mark=interrupt-$1-$$-$RANDOM p
    mkdir -p "$work/$1"
    # As from a terminal: SIGINT not ignored (a background job of a script ignores it).
    HUBTEST_MARK=$mark setsid env --default-signal=INT "$build/bin/spawn_helper" "$work/$1" ${2:-} \
        >"$work/$1.out" 2>&1 &
    p=$!
    if until_true 120 grep -q '^started' "$work/$1.out"; then
        echo "     $1: $(marked "$mark" | wc -l) processes up"
        kill -"$1" "$p"
        if until_true 60 none_left "$mark"; then echo "ok   $1: nothing left"
        else
            echo "FAIL $1: left running:"
            for t in $(marked "$mark"); do echo "     $t $({ tr '\0' ' ' <"/proc/$t/cmdline"; } 2>/dev/null | cut -c1-120)"; done
            fails=$((fails + 1))
        fi
    else
        echo "FAIL $1: spawn_helper did not start its programs:"; cat "$work/$1.out"; fails=$((fails + 1))
    fi
    # Whatever is left of this round ends here, by pid.
    for t in $(marked "$mark"); do kill -KILL "$t" 2>/dev/null; done
    wait "$p" 2>/dev/null
}
round INT
round KILL --no-shell
[ "$fails" -eq 0 ] && echo "all passed" || { echo "$fails failed"; exit 1; }
