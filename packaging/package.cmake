# The Debian binary package of the hub layout (install component `hub`), made by
# CPack: `cmake --build --preset armel-release --target package`. Its version is the
# programs' (HUB_APP_VERSION, cmake/versions.cmake), which the newest entry of
# debian/changelog must name.

set(HUB_PACKAGE_NAME thermostat-hub)
set(HUB_PACKAGE_VERSION ${HUB_APP_VERSION})
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog head LIMIT_COUNT 1)
if(NOT head MATCHES "^${HUB_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: the first line names no version of ${HUB_PACKAGE_NAME}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL HUB_PACKAGE_VERSION)
  message(WARNING "packaging/debian/changelog: the newest entry is ${CMAKE_MATCH_1}, the package is "
                  "${HUB_PACKAGE_VERSION} (HUB_APP_VERSION): add an entry for it")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)

# Debian wants the changelog (changelog.gz: the package is native) compressed at the
# highest level, with no name or time stamp inside.
set(doc usr/share/doc/${HUB_PACKAGE_NAME})
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/debian/changelog failed")
endif()
install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${doc}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${HUB_INSTALL_COMPONENT})

# Every file under /etc is a conffile: dpkg keeps a local edit across upgrades.
get_property(conffiles GLOBAL PROPERTY HUB_CONFFILES)
list(SORT conffiles)
list(JOIN conffiles "\n" conffiles)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles "${conffiles}\n")

# Architecture of the programs inside, not of the machine that builds them.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabi")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
elseif(CMAKE_CROSSCOMPILING)
  message(WARNING "package: no Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# What the programs link (the versions the armel sysroot of Debian 12 builds
# against) and the broker. dpkg-shlibdeps cannot work this out: the armel
# libraries are unpacked, not installed. scripts/package-test.sh checks that every
# library an ELF of the package needs is covered here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libgcc-s1 (>= 3.5), libstdc++6 (>= 12), libatomic1 (>= 4.8), libcjson1 (>= 1.7.15), libmosquitto1 (>= 2.0.11), libssl3 (>= 3.0.0), mosquitto (>= 2.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The check of the supervision is for Debian's watchdog daemon (/etc/watchdog.d).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "watchdog")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HUB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${HUB_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The hub developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Hub developers <hub-dev@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Wi-Fi thermostat hub: MCU link, bus services and start-up")
set(CPACK_PACKAGE_DESCRIPTION "The user-space programs of the hub: uplinkd, the daemon on the thermostat
MCU's UART, with its clients upcmd, upver and upflash; uplayout; the bus
services zonekeeper, imgkeeper and cobridge where built; the configuration of
the message bus broker, the programs' settings (/etc/hub/hub.conf) and the
start-up script /etc/init.d/S90hub that starts and keeps them running.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
    ${CMAKE_CURRENT_BINARY_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The layout's paths are absolute on the hub: install under "/".
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
# Only the hub's component, as one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${HUB_INSTALL_COMPONENT})
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
