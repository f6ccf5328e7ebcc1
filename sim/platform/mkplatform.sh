#!/usr/bin/env bash
# Lays out a simulated hub platform in ROOT for the stand-ins of sim/platform/bin:
#   ROOT/mtd/mtd1, ROOT/mtd/mtd2      the boot loader's environment (V1 or V2
#                                     scripts), a U-Boot image and its redundant copy
#   ROOT/env2/env, ROOT/env2/env.r    the second (fallback) environment, the same way
#   ROOT/fw_env.config, fw_env2.config where the real tools find each of them
#   ROOT/proc-mtd                     the /proc/mtd text the partition lookup reads
#   ROOT/mtd/mtdN                     the partitions, regular files of their sizes
# and, with --link (inside the simulation's namespace), makes /dev/mtdN point at
# ROOT/mtd/mtdN, so what the programs write stays in ROOT after the namespace ends.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: mkplatform.sh [--uboot v1|v2] [--bootcmd NAME] [--kernel-size N]
                     [--rootfs-size N] [--app-size N] ROOT
       mkplatform.sh --link [ROOT]     (ROOT defaults to $HUBNS_ROOT)

  --uboot v1|v2    environment generation: V1 has bootcmd_a and bootcmd_b, V2 adds
                   the eight bootcmd_XYZ scripts (bootcmd_aaa ... bootcmd_bbb)
                   (default v2)
  --bootcmd NAME   the script "bootcmd" runs (default bootcmd_a on V1, bootcmd_aaa on V2)
  --kernel-size N, --rootfs-size N, --app-size N
                   partition sizes, bytes or with K/M (default 4M, 8M, 8M); each a
                   multiple of the 64K erase size
Partitions (names as in proc-mtd): mtd0 SPL, mtd1 ENV, mtd2 ENV_R, mtd3 FACTORY,
mtd4 UBOOT, mtd5 KA, mtd6 KB, mtd7 RA, mtd8 RB, mtd9 AA, mtd10 AB.
USAGE
}

bytes() { # N[K|M] -> bytes
    case "$1" in
        *[kK]) echo $(( ${1%?} * 1024 )) ;;
        *[mM]) echo $(( ${1%?} * 1024 * 1024 )) ;;
        *[!0-9]*|'') echo "mkplatform.sh: bad size '$1'" >&2; exit 2 ;;
        *) echo "$1" ;;
    esac
}

erase=$((64 * 1024))
uboot=v2
bootcmd=
link=
ksize=4M
rsize=8M
asize=8M
while [ $# -gt 0 ]; do
    case "$1" in
        --uboot|--bootcmd|--kernel-size|--rootfs-size|--app-size)
            [ $# -ge 2 ] && [ -n "$2" ] || { echo "mkplatform.sh: $1 needs a value (try -h)" >&2; exit 2; } ;;
    esac
    case "$1" in
        --uboot) uboot=${2:?}; shift 2 ;;
        --bootcmd) bootcmd=${2:?}; shift 2 ;;
        --kernel-size) ksize=${2:?}; shift 2 ;;
        --rootfs-size) rsize=${2:?}; shift 2 ;;
        --app-size) asize=${2:?}; shift 2 ;;
        --link) link=yes; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "mkplatform.sh: unknown option '$1' (try -h)" >&2; exit 2 ;;
        *) break ;;
    esac
done
root=${1:-${HUBNS_ROOT:-}}
[ -n "$root" ] || { echo "mkplatform.sh: no ROOT given (try -h)" >&2; exit 2; }

if [ -n "$link" ]; then
    for f in "$root"/mtd/mtd*; do
        ln -sf "$f" "/dev/${f##*/}"
    done
    exit 0
fi

case "$uboot" in v1|v2) ;; *) echo "mkplatform.sh: --uboot v1 or v2" >&2; exit 2 ;; esac
[ -n "$bootcmd" ] || { [ "$uboot" = v1 ] && bootcmd=bootcmd_a || bootcmd=bootcmd_aaa; }

names=(SPL ENV ENV_R FACTORY UBOOT KA KB RA RB AA AB)
sizes=(64K 64K 64K 64K 256K "$ksize" "$ksize" "$rsize" "$rsize" "$asize" "$asize")

mkdir -p "$root/mtd"
{
    echo "dev:    size   erasesize  name"
    for i in "${!names[@]}"; do
        n=$(bytes "${sizes[$i]}")
        if [ $((n % erase)) -ne 0 ] || [ "$n" -eq 0 ]; then
            echo "mkplatform.sh: ${names[$i]} size $n is not a multiple of $erase" >&2
            exit 2
        fi
        # A fresh partition reads as erased flash.
        head -c "$n" /dev/zero | tr '\0' '\377' >"$root/mtd/mtd$i"
        printf 'mtd%d: %08x %08x "%s"\n' "$i" "$n" "$erase" "${names[$i]}"
    done
} >"$root/proc-mtd"

text=$(
    echo "baudrate=115200"
    echo "bootdelay=1"
    echo "bootcmd=run $bootcmd"
    echo "bootcmd_a=nand read 0x22000000 KA; bootm 0x22000000"
    echo "bootcmd_b=nand read 0x22000000 KB; bootm 0x22000000"
    if [ "$uboot" = v2 ]; then
        for k in a b; do for r in a b; do for a in a b; do
            u=$(echo "$k$r$a" | tr ab AB)
            echo "bootcmd_$k$r$a=setenv bootargs root=R${u:1:1}; run load_K${u:0:1}; run load_A${u:2:1}; bootm"
        done; done; done
    fi
)
# U-Boot environment images (CRC-32, a flag byte for the redundant pair), one erase
# block each: the environment in ENV (mtd1) with its copy in ENV_R (mtd2), and the
# second environment in two files of its own.
envsize=0x10000
mkdir -p "$root/env2"
printf '%s\n' "$text" | mkenvimage -r -s "$envsize" -o "$root/mtd/mtd1" - ||
    { echo "mkplatform.sh: mkenvimage failed (install u-boot-tools)" >&2; exit 1; }
cp "$root/mtd/mtd1" "$root/mtd/mtd2"
cp "$root/mtd/mtd1" "$root/env2/env"
cp "$root/mtd/mtd1" "$root/env2/env.r"
printf '# device offset size erase-size\n%s 0x0 %s %s\n%s 0x0 %s %s\n' \
    "$root/mtd/mtd1" "$envsize" "$envsize" "$root/mtd/mtd2" "$envsize" "$envsize" >"$root/fw_env.config"
printf '# device offset size erase-size\n%s 0x0 %s %s\n%s 0x0 %s %s\n' \
    "$root/env2/env" "$envsize" "$envsize" "$root/env2/env.r" "$envsize" "$envsize" >"$root/fw_env2.config"
rm -f "$root/uboot.env" "$root/uboot2.env"
: >"$root/platform.log"
rm -f "$root/reboot.log"
