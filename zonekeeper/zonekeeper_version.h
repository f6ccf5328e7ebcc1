// Build input of zonekeeper: its version (also the hub's firmVersion), from the build
// (HUB_ZONEKEEPER_VERSION of cmake/versions.cmake). The build time it prints is the build's own
// (hub_build_time.h).
#pragma once

#ifndef ZONEKEEPER_VERSION
#define ZONEKEEPER_VERSION "1.1.71"
#endif

inline constexpr const char *ZK_VERSION = ZONEKEEPER_VERSION;
