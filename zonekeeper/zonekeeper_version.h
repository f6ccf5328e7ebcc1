// Build inputs of zonekeeper: its version (also the hub's firmVersion) and the build
// time text printed at start. Both come from the build (ZONEKEEPER_VERSION,
// ZONEKEEPER_BUILD_TIME cache variables).
#pragma once

#ifndef ZONEKEEPER_VERSION
#define ZONEKEEPER_VERSION "1.1.71"
#endif
#ifndef ZONEKEEPER_BUILD_TIME
#define ZONEKEEPER_BUILD_TIME "2023-01-11-00:12:51"
#endif

inline constexpr const char *ZK_VERSION = ZONEKEEPER_VERSION;
inline constexpr const char *ZK_BUILD_TIME = ZONEKEEPER_BUILD_TIME;
