# Slots that hold software, sourced by hubsim (to fill them) and hub-boot.sh (to
# boot from them). The APP slots hold the hub's programs, the ROOTFS slots the
# built-in MCU and NCP images of /usr/back, each a gzip'd tar written raw into the
# partition file (the rest of the partition stays erased flash). At each boot the
# simulator unpacks the slots the boot command names: the programs into
# ROOT/slot/bin, the images into ROOT/usr-back (the namespace's /usr/back). So an
# update changes the software that runs, and a slot whose image is missing or
# damaged boots no programs, as on the hub.
#
# Target: native (the build's programs) or armel (the armel build's programs, each
# run by qemu-arm with the armel sysroot; the simulators stay native).

# The programs of the APP image, as the package ships them.
slot_programs=(uplinkd upcmd upver upflash uplayout cobridge zonekeeper imgkeeper)

# A setting of the build (cmake/versions.cmake) from its cache, else DEFAULT.
slot_setting() { # BUILD NAME DEFAULT
    local v
    v=$(sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n 1)
    echo "${v:-$3}"
}

# The programs' build tree: the armel one for --target armel, else the native one.
slot_build() { # TARGET NATIVE-BUILD ARMEL-BUILD
    if [ "$1" = armel ]; then echo "$3"; else echo "$2"; fi
}

# A program of a set: the next release's imgkeeper is imgkeeper_next.
slot_source() { # BUILD PROGRAM NEXT(yes|'')
    if [ "$2" = imgkeeper ] && [ -n "$3" ]; then echo "$1/bin/imgkeeper_next"; else echo "$1/bin/$2"; fi
}

# slot_app_image OUT BUILD [next] [broken]: the APP image of a set of the hub's
# programs. "broken": the same set with an imgkeeper that cannot start (an ELF
# whose code is cut off), for the scenario that shows what the hub then does.
slot_app_image() {
    local out=$1 build=$2 next=${3:-} broken=${4:-} stage p src
    stage=$(mktemp -d "${TMPDIR:-/tmp}/hubsim-app.XXXXXX") || return 1
    mkdir -p "$stage/bin"
    for p in "${slot_programs[@]}"; do
        src=$(slot_source "$build" "$p" "$next")
        [ -x "$src" ] || { echo "slots: $src is missing" >&2; rm -rf "$stage"; return 1; }
        # Without debug sections: what the image is for is running, and it travels
        # through the co-processor link. (A strip that does not know the ELF keeps it.)
        strip --strip-debug -o "$stage/bin/$p" "$src" 2>/dev/null ||
            arm-linux-gnueabi-strip --strip-debug -o "$stage/bin/$p" "$src" 2>/dev/null ||
            cp "$src" "$stage/bin/$p"
    done
    if [ -n "$broken" ]; then
        head -c 4096 "$stage/bin/imgkeeper" >"$stage/bin/imgkeeper.cut" && mv "$stage/bin/imgkeeper.cut" "$stage/bin/imgkeeper"
        chmod 755 "$stage/bin/imgkeeper"
    fi
    tar -czf "$out" -C "$stage" bin
    local rc=$?
    rm -rf "$stage"
    return $rc
}

# slot_rootfs_image OUT MCU-IMAGE NCP-IMAGE: the ROOTFS image's /usr/back.
slot_rootfs_image() {
    local out=$1 stage rc
    stage=$(mktemp -d "${TMPDIR:-/tmp}/hubsim-rootfs.XXXXXX") || return 1
    mkdir -p "$stage/usr/back"
    cp "$2" "$stage/usr/back/QRPX305_encrypted.bin" && cp "$3" "$stage/usr/back/ncp_hw.gbl" &&
        tar -czf "$out" -C "$stage" usr
    rc=$?
    rm -rf "$stage"
    return $rc
}

# The partition number of NAME in ROOT/proc-mtd ("mtd9: ... \"AA\"" -> 9).
slot_part() { # ROOT NAME
    sed -n "s/^mtd\([0-9]*\):.*\"$2\"\$/\1/p" "$1/proc-mtd" | head -n 1
}

# Writes IMAGE raw at the start of partition NAME.
slot_write() { # ROOT NAME IMAGE
    local n size
    n=$(slot_part "$1" "$2")
    [ -n "$n" ] || { echo "slots: no partition $2" >&2; return 1; }
    size=$(stat -c %s "$3")
    [ "$size" -le "$(stat -c %s "$1/mtd/mtd$n")" ] ||
        { echo "slots: $3 ($size bytes) does not fit partition $2" >&2; return 1; }
    dd if="$3" of="$1/mtd/mtd$n" conv=notrunc status=none
}

# Unpacks the tar held by partition NAME into DIR. gzip stops at the end of its
# stream and complains about the erased flash after it; tar decides whether the
# image was whole.
slot_unpack() { # ROOT NAME DIR
    local n
    n=$(slot_part "$1" "$2")
    [ -n "$n" ] || return 1
    { gzip -dcq 2>/dev/null; true; } <"$1/mtd/mtd$n" | tar -x -C "$3" 2>/dev/null
}

# The boot command's letters (kernel, rootfs, app), read with the platform's tool.
slot_selection() {
    fw_printenv bootcmd 2>/dev/null | sed -n 's/^bootcmd=run bootcmd_\([ab]\)\([ab]\)\([ab]\)$/\1\2\3/p'
}

# slot_boot ROOT TARGET [ARMEL-SYSROOT ARMEL-LIBDIR]: what a boot loads from the
# selected slots into ROOT/slot/bin; prints one line for the timeline.
slot_boot() {
    local root=$1 target=$2 sysroot=${3:-} armlib=${4:-} sel app rfs p
    sel=$(slot_selection)
    [ -n "$sel" ] || sel=aaa   # no V2 command: the first slots, as the boot loader's default
    rfs=$(echo "${sel:1:1}" | tr ab AB)
    app=$(echo "${sel:2:1}" | tr ab AB)
    local slot_bin=$root/slot/bin
    rm -rf "$root/slot"
    mkdir -p "$root/slot/image"
    find "$root/usr-back" -mindepth 1 -delete 2>/dev/null
    local got_rfs=no got_app=no
    if slot_unpack "$root" "R$rfs" "$root/slot/image" && [ -d "$root/slot/image/usr/back" ]; then
        cp -p "$root/slot/image/usr/back/." "$root/usr-back/" -r && got_rfs=yes
    fi
    if slot_unpack "$root" "A$app" "$root/slot/image" && [ -d "$root/slot/image/bin" ]; then
        got_app=yes
    fi
    mkdir -p "$slot_bin"
    if [ "$target" = armel ]; then
        # A preload library goes to the ARM loader through a qemu prefix of its own
        # (its etc/ld.so.preload), not through LD_PRELOAD, which the PC's own shell
        # and tools that the program starts would inherit and refuse.
        local lib
        for lib in "$armlib"/lib*.so; do
            [ -f "$lib" ] || continue
            mkdir -p "$root/slot/qemu/${lib##*/}/etc"
            ln -s /usr/arm-linux-gnueabi/lib "$root/slot/qemu/${lib##*/}/lib"
            echo "$lib" >"$root/slot/qemu/${lib##*/}/etc/ld.so.preload"
        done
        # Each program behind a small launcher, so that the shell commands the
        # programs run ("upver ...", "upflash ...") find them on PATH as well.
        for p in "$root"/slot/image/bin/*; do
            [ -f "$p" ] || continue
            cat >"$slot_bin/${p##*/}" <<EOF
#!/bin/sh
# ${p##*/} of the booted APP slot, an ARM program: run by qemu-arm. HUB_SLOT_PRELOAD
# names one of the armel preload libraries for it.
prefix=/usr/arm-linux-gnueabi
[ -z "\${HUB_SLOT_PRELOAD:-}" ] || prefix=$root/slot/qemu/\${HUB_SLOT_PRELOAD##*/}
unset LD_PRELOAD HUB_SLOT_PRELOAD
exec qemu-arm -L "\$prefix" -E LD_LIBRARY_PATH=$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi "$p" "\$@"
EOF
            chmod 755 "$slot_bin/${p##*/}"
        done
    else
        for p in "$root"/slot/image/bin/*; do
            [ -f "$p" ] && ln -s "$p" "$slot_bin/${p##*/}"
        done
    fi
    echo "boot bootcmd_$sel: programs from APP slot ${app,} ($got_app), /usr/back from ROOTFS slot ${rfs,} ($got_rfs)"
}

# slot_run PRELOAD-LIB PROGRAM ARGS...: becomes PROGRAM of the booted slot, with the
# preload library (a file name in the target's lib folder, or '') loaded into it.
# Needs slot_bin, slot_target and slot_lib (the target build's lib folder).
slot_run() {
    local pre=$1 prog=$2
    shift 2
    if [ -z "$pre" ]; then exec "$slot_bin/$prog" "$@"; fi
    if [ "$slot_target" = armel ]; then
        HUB_SLOT_PRELOAD=$slot_lib/$pre exec "$slot_bin/$prog" "$@"
    else
        LD_PRELOAD=$slot_lib/$pre exec "$slot_bin/$prog" "$@"
    fi
}
