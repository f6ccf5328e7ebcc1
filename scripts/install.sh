#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine for building, testing and simulating the hub:
# the native tool chain and libraries, the broker, the XMODEM and serial tools, the
# armel cross compiler with qemu, and the armel sysroot. Safe to run again.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export SUDO

packages=(
    cmake g++ make pkg-config git ca-certificates
    libgtest-dev libgmock-dev libbenchmark-dev
    libcjson-dev libmosquitto-dev mosquitto mosquitto-clients
    lrzsz socat procps tshark
    g++-arm-linux-gnueabi qemu-user
    clang zlib1g-dev
    libssl-dev libcurl4-openssl-dev lighttpd curl openssl
    dpkg-dev util-linux iproute2 busybox
    watchdog
    libcpp-httplib-dev libjs-chart.js chromium chromium-driver python3-selenium
    libubootenv-tool u-boot-tools
    jq
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# armel package lists are needed by the sysroot download below.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
    updated=
else
    updated=yes
fi

if [ ${#missing[@]} -gt 0 ] || [ -z "$updated" ]; then
    $SUDO apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
fi

# The broker is started by the tests and the simulator themselves, never as a
# system service that would hold their ports.
# Likewise the HTTP server: the tests and the simulator start their own on a free port.
# The watchdog daemon is there for the supervision test, which runs its own without a
# device: none may watch this machine.
for svc in mosquitto lighttpd watchdog wd_keepalive; do
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
        $SUDO systemctl stop "$svc" || true
    fi
done

"$top/scripts/armel-sysroot.sh"
echo "install: done"
