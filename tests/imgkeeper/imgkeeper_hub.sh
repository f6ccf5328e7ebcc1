#!/usr/bin/env bash
# Runs inside the simulation's namespace (sim/ns/hubns.sh): links the partition files
# made by sim/platform/mkplatform.sh to /dev/mtdN, starts the MCU simulator and
# uplinkd on /tmp/uplinkd, then becomes imgkeeper with the MTD preload.
#   imgkeeper_hub.sh BUILD_DIR SOURCE_DIR [MCUSIM_ARG...]
# Logs: $HUBNS_ROOT/mcusim.log, $HUBNS_ROOT/uplinkd.log; the MCU image the
# simulated bootloader receives: $HUBNS_ROOT/mcu-received.bin.
set -euo pipefail
build=$1
src=$2
shift 2
root=$HUBNS_ROOT

"$src/sim/platform/mkplatform.sh" --link "$root"

"$build/bin/mcusim" -q -V 43010001 -o "$root/mcu-received.bin" -L "$root/mcu.pty" "$@" \
    >"$root/mcusim.log" 2>&1 &
for _ in $(seq 600); do [ -s "$root/mcu.pty" ] && break; sleep 0.05; done
[ -s "$root/mcu.pty" ] || { echo "imgkeeper_hub.sh: mcusim made no pty" >&2; exit 3; }

LD_PRELOAD="$build/lib/libptyioctl.so" "$build/bin/uplinkd" -P /tmp/uplinkd -D "$(cat "$root/mcu.pty")" \
    >"$root/uplinkd.log" 2>&1 &
for _ in $(seq 600); do [ -S /tmp/uplinkd ] && break; sleep 0.05; done
[ -S /tmp/uplinkd ] || { echo "imgkeeper_hub.sh: uplinkd did not come up" >&2; exit 3; }

export LD_PRELOAD="$build/lib/libmtdioctl.so"
exec "$build/bin/imgkeeper"
