#!/usr/bin/env bash
# Unpacks Debian's armel packages of the libraries the hub programs link (cJSON,
# libmosquitto and what they need) into a folder the armel preset reads as its
# sysroot. Installing them through dpkg multiarch fails on our machines (the armel
# lists run ahead of the installed native packages), so each package is fetched with
# `apt-get download` and unpacked with `dpkg -x`. Idempotent: a filled sysroot whose
# package list matches is left alone.
#
#   scripts/armel-sysroot.sh [DEST]      (default: build/armel-sysroot)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$top/build/armel-sysroot}
# google-benchmark and zlib: the CPU benchmarks built for armel and run under qemu.
packages=(libcjson1 libcjson-dev libmosquitto1 libmosquitto-dev libssl3 libssl-dev
          libbenchmark1debian libbenchmark-dev zlib1g zlib1g-dev)

stamp="$dest/.packages"
want="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$dest/usr/include/mosquitto.h" ]; then
    echo "armel sysroot ready: $dest"
    exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx armel; then
    echo "adding the armel architecture to apt's lists"
    ${SUDO:-} dpkg --add-architecture armel
    ${SUDO:-} apt-get update -qq
elif ! apt-cache show libmosquitto1:armel >/dev/null 2>&1; then
    ${SUDO:-} apt-get update -qq
fi

mkdir -p "$dest"
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
(
    cd "$debs"
    # apt-get download runs as the _apt user when root; let it write here.
    chmod 777 "$debs"
    for p in "${packages[@]}"; do
        apt-get download -qq "$p:armel"
    done
)
for deb in "$debs"/*.deb; do
    echo "unpacking $(basename "$deb")"
    dpkg -x "$deb" "$dest"
done

# Development links in the packages are absolute or relative to /usr/lib; make the
# ones we link against resolve inside the sysroot.
libdir="$dest/usr/lib/arm-linux-gnueabi"
for link in "$libdir"/*.so; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case "$target" in
        /*) ln -sf "$dest$target" "$link" ;;
    esac
done

echo "$want" >"$stamp"
echo "armel sysroot ready: $dest"
