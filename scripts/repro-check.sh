#!/usr/bin/env bash
# Two builds of one commit give the same package: builds the hub's package twice
# from clean copies of the commit in two folders of different depth, without ccache
# and with SOURCE_DATE_EPOCH at the commit's time, and compares the two packages byte
# for byte; on a difference it names the members and files that differ.
#
#   scripts/repro-check.sh [COMMIT]      (default HEAD; the armel sysroot must exist:
#                                         scripts/armel-sysroot.sh)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-HEAD}
sysroot=${HUB_SYSROOT:-$top/build/armel-sysroot}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
# One commit for both builds, even if the branch moves meanwhile.
if ! commit=$(git -C "$top" rev-parse --verify -q "$commit^{commit}"); then
    echo "repro-check: ${1:-HEAD} is no commit of a git tree at $top" >&2
    exit 2
fi
work=$top/build/repro
rm -rf "$work"
mkdir -p "$work"
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH CCACHE_DISABLE=1

debs=()
for src in "$work/one/src" "$work/two/deeper/source"; do
    mkdir -p "$src"
    git -C "$top" archive "$commit" | tar -x -C "$src"
    echo "== build in $src"
    (cd "$src" && cmake --preset armel-release -DHUB_SYSROOT="$sysroot" >"$src.configure.log" 2>&1 &&
        cmake --build --preset armel-release -j"$jobs" --target package >"$src.build.log" 2>&1) ||
        { echo "repro-check: the build in $src failed (see $src.*.log)" >&2; exit 1; }
    debs+=("$(ls "$src"/build/armel-release/thermostat-hub_*_armel.deb)")
done

if cmp -s "${debs[0]}" "${debs[1]}"; then
    echo "repro-check: identical packages: $(basename "${debs[0]}") $(sha256sum <"${debs[0]}" | cut -d' ' -f1)"
    exit 0
fi
echo "repro-check: the packages differ:"
for i in 0 1; do
    mkdir -p "$work/x$i/control" "$work/x$i/data"
    (cd "$work/x$i" && ar x "${debs[$i]}")
    dpkg-deb -e "${debs[$i]}" "$work/x$i/control"
    dpkg-deb -x "${debs[$i]}" "$work/x$i/data"
    dpkg-deb -c "${debs[$i]}" >"$work/x$i/contents"
done
for member in debian-binary control.tar.gz data.tar.gz; do
    cmp -s "$work/x0/$member" "$work/x1/$member" || echo "  member $member"
done
diff "$work/x0/contents" "$work/x1/contents" | sed 's/^/  listing: /' || true
diff -rq "$work/x0/data" "$work/x1/data" | sed 's/^/  /' || true
diff -rq "$work/x0/control" "$work/x1/control" | sed 's/^/  /' || true
exit 1
