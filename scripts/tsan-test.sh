#!/usr/bin/env bash
# The services' integration tests under ThreadSanitizer: the tsan build, then the
# imgkeeper, zonekeeper and cobridge tests; a report whose stack runs through the
# product's own code fails the run (the simulators' reports are kept in
# build/tsan/reports for a look). About 10 minutes on 2 cores (a full build and
# the tests), so it is a run of its own rather than a step of scripts/test.sh.
set -euo pipefail

case "${1:-}" in
    '') ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tsan-test.sh: takes no arguments, not '$1' (try scripts/tsan-test.sh -h)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
rm -rf build/tsan/reports
# The burst test measures throughput, which the sanitizer's slowdown takes away.
ctest --preset tsan -j"$jobs" -R '^(imgkeeper|zk|cobridge)_' -E '^zk_burst_test$'
if grep -lE '\.\./(imgkeeper|zonekeeper|cobridge|service|platform|uplinkd|clients|lib)/' build/tsan/reports/* 2>/dev/null; then
    echo "tsan-test.sh: ThreadSanitizer reports in the product's code (files above)" >&2
    exit 1
fi
echo "tsan-test.sh: no ThreadSanitizer report in the product's code"
