# Shared by the capture tests: the dissectors for tshark, the fixture's folder,
# and a failure that says what differed.
#   . lib.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
diss=$here/../dissectors
# The fixture's run: one hub run with capture, shared by the tests that read it.
fixture=$build/capture-tests
lua=(-X "lua_script:$diss/hub_uart.lua" -X "lua_script:$diss/hub_messages.lua")

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

tsh() { # tshark with the dissectors; its banner about root is noise here
    tshark "${lua[@]}" "$@" 2> >(grep -v '^Running as user' >&2)
}

# Packets that match a display filter.
count() { # FILE FILTER
    tsh -r "$1" -Y "$2" -T fields -e frame.number | wc -l
}
