# The hub's CPU class: ARM926EJ-S, ARMv5TE, soft float. Debian's arm-linux-gnueabi
# cross compiler targets exactly that. Libraries we link (cJSON, libmosquitto) come
# from Debian's armel packages unpacked into HUB_SYSROOT by scripts/armel-sysroot.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft")

if(NOT HUB_SYSROOT)
  set(HUB_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/armel-sysroot)
endif()
set(HUB_SYSROOT ${HUB_SYSROOT} CACHE PATH "Unpacked armel packages")
set(HUB_ARMEL_LIBDIR ${HUB_SYSROOT}/usr/lib/arm-linux-gnueabi)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${HUB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

include_directories(SYSTEM ${HUB_SYSROOT}/usr/include ${HUB_SYSROOT}/usr/include/arm-linux-gnueabi)
link_directories(${HUB_ARMEL_LIBDIR} ${HUB_SYSROOT}/lib/arm-linux-gnueabi)
# The unpacked libraries are not in the cross linker's search path for their own
# dependencies (libmosquitto needs libssl, libcrypto, libcares).
add_link_options(-Wl,-rpath-link,${HUB_ARMEL_LIBDIR} -Wl,-rpath-link,${HUB_SYSROOT}/lib/arm-linux-gnueabi)

# Tests run under user-mode qemu with the cross libc and the unpacked libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm;-L;/usr/arm-linux-gnueabi;-E;LD_LIBRARY_PATH=${HUB_ARMEL_LIBDIR}:${HUB_SYSROOT}/lib/arm-linux-gnueabi)
