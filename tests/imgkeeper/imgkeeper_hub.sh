#!/usr/bin/env bash
# Runs inside the simulation's namespace (sim/ns/hubns.sh): links the partition files
# made by sim/platform/mkplatform.sh to /dev/mtdN, starts the Zigbee network service
# simulator, the MCU simulator and uplinkd on /tmp/uplinkd and, when IK_COPROC is set,
# the co-processor simulator (with IK_COPROC's words as its options) and cobridge;
# then becomes imgkeeper with the MTD preload. IK_MCUSIM replaces the MCU
# simulator's version option (default: version 1.0b67).
#   imgkeeper_hub.sh BUILD_DIR SOURCE_DIR
# Logs: $HUBNS_ROOT/{zbsim,mcusim,uplinkd,coprocsim,cobridge}.log; the MCU image the
# simulated bootloader receives: $HUBNS_ROOT/mcu-received.bin.
set -euo pipefail
build=$1
src=$2
root=$HUBNS_ROOT

wait_for() { # TEST PATH WHAT
    for _ in $(seq 600); do test "$1" "$2" && return 0; sleep 0.05; done
    echo "imgkeeper_hub.sh: $3" >&2
    exit 3
}

"$src/sim/platform/mkplatform.sh" --link "$root"

"$build/bin/zbsim" -q >"$root/zbsim.log" 2>&1 &
# Its requests must find it subscribed.
for _ in $(seq 600); do grep -q "ready on the bus" "$root/zbsim.log" && break; sleep 0.05; done

# shellcheck disable=SC2086 # IK_MCUSIM is a list of options
"$build/bin/mcusim" -q ${IK_MCUSIM:--V 43010001} -o "$root/mcu-received.bin" -L "$root/mcu.pty" >"$root/mcusim.log" 2>&1 &
wait_for -s "$root/mcu.pty" "mcusim made no pty"
LD_PRELOAD="$build/lib/libptyioctl.so" "$build/bin/uplinkd" -P /tmp/uplinkd -D "$(cat "$root/mcu.pty")" \
    >"$root/uplinkd.log" 2>&1 &
wait_for -S /tmp/uplinkd "uplinkd did not come up"

if [ -n "${IK_COPROC+set}" ]; then
    # shellcheck disable=SC2086 # IK_COPROC is a list of options
    "$build/bin/coprocsim" $IK_COPROC >"$root/coprocsim.log" 2>&1 &
    wait_for -s /tmp/esps0.link "coprocsim made no pty"
    "$build/bin/cobridge" >"$root/cobridge.log" 2>&1 &
fi

export LD_PRELOAD="$build/lib/libmtdioctl.so"
exec "$build/bin/imgkeeper"
