#!/bin/sh
# Stand-in for the hub's SDIO bring-up script, for coprocsim: "tf_card.sh
# uninstall" takes the device away, "tf_card.sh" makes /dev/esps0 point at the
# slave of coprocsim's current pty (named in its link file). Exit 1 when there is
# no pty to point at (coprocsim away or vanished): the device then stays missing
# and the bridge's open fails, as with an absent card.
link_file=${COPROC_LINK_FILE:-/tmp/esps0.link}
dev=${COPROC_DEVICE:-/dev/esps0}
if [ "${1:-}" = uninstall ]; then
    rm -f "$dev"
    exit 0
fi
[ -r "$link_file" ] || { echo "tf_card.sh: no co-processor ($link_file missing)" >&2; exit 1; }
slave=$(cat "$link_file")
[ -c "$slave" ] || { echo "tf_card.sh: $slave is no terminal" >&2; exit 1; }
ln -sfn "$slave" "$dev"
