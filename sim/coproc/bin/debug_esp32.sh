#!/bin/sh
# Stand-in for the hub's co-processor start script, for coprocsim: points
# /dev/esps0 at the slave of coprocsim's current pty again (tf_card.sh does the
# same; either alone is enough for the bring-up).
exec "$(dirname "$0")/tf_card.sh"
