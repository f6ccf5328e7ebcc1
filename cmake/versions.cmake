# The hub's built-in versions and images: the one place they are set. A release
# build sets them on the command line (-DHUB_APP_VERSION=1.2.83 ...); the defaults
# are the release in the field today.
#
# HUB_*: the release this build is. HUB_NEXT_*: the release after it, which the
# build makes as a second set of the hub's programs (the simulator's update package
# carries that set in its APP image, so an update changes the software that runs).

set(HUB_APP_VERSION "1.2.82" CACHE STRING "Version of the hub's programs (imgkeeper's socVersion, the APP image)")
set(HUB_ROOTFS_VERSION "1.1.01" CACHE STRING "Version of the root file system image the programs ship in")
set(HUB_KERNEL_VERSION "1.1.05" CACHE STRING "Version of the kernel image the programs ship with")
set(HUB_MCU_VERSION "1.0b67" CACHE STRING "MCU firmware version the programs expect (flashed at start when it differs)")
set(HUB_NCP_VERSION "1.0.03" CACHE STRING "Zigbee NCP firmware version the programs expect (flashed at start when it differs)")
set(HUB_MCU_IMAGE "" CACHE FILEPATH "Built-in MCU firmware image of HUB_MCU_VERSION, installed as /usr/back/QRPX305_encrypted.bin")
set(HUB_NCP_IMAGE "" CACHE FILEPATH "Built-in NCP firmware image of HUB_NCP_VERSION, installed as /usr/back/ncp_hw.gbl")
# The other services' own version texts, printed at start ("Version :%s").
set(HUB_ZONEKEEPER_VERSION "1.1.71" CACHE STRING "zonekeeper's version text (also the hub's firmVersion)")
set(HUB_COBRIDGE_VERSION "1.1.00" CACHE STRING "cobridge's version text")

set(HUB_NEXT_APP_VERSION "1.2.83" CACHE STRING "Next release: version of the hub's programs")
set(HUB_NEXT_ROOTFS_VERSION "1.1.02" CACHE STRING "Next release: root file system version")
set(HUB_NEXT_KERNEL_VERSION "1.1.06" CACHE STRING "Next release: kernel version")
set(HUB_NEXT_MCU_VERSION "1.0b68" CACHE STRING "Next release: MCU firmware version")
set(HUB_NEXT_NCP_VERSION "1.0.04" CACHE STRING "Next release: NCP firmware version")

# hub_builtin_versions(target [NEXT]): the built-in version texts as compile
# definitions of one target (HUB_APP_VERSION="1.2.82" ...), today's or the next
# release's.
function(hub_builtin_versions target)
  set(p HUB_)
  if("NEXT" IN_LIST ARGN)
    set(p HUB_NEXT_)
  endif()
  foreach(v APP ROOTFS KERNEL MCU NCP)
    if(NOT "${${p}${v}_VERSION}" MATCHES "^[0-9A-Za-z._-]+$")
      message(FATAL_ERROR "${p}${v}_VERSION: '${${p}${v}_VERSION}' is not a version text")
    endif()
    target_compile_definitions(${target} PRIVATE HUB_${v}_VERSION="${${p}${v}_VERSION}")
  endforeach()
endfunction()
