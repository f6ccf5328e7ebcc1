// Bus address: the broker named by HUB_BUS_URL, "unix:PATH" (a UNIX socket, the
// fast path that exposes nothing on the network) or "mqtt://HOST:PORT" (TCP, port
// 1883 when omitted; IPv6 hosts in brackets). Unset or empty means the hub's
// socket, BUS_URL_DEFAULT.
#pragma once

#include <cstddef>

inline constexpr const char *BUS_URL_DEFAULT = "unix:/run/hub/bus.sock";
inline constexpr int BUS_TCP_PORT_DEFAULT = 1883;
// sockaddr_un.sun_path holds 108 bytes with the NUL.
inline constexpr size_t BUS_HOST_MAX = 108;

struct bus_url_t {
  char host[BUS_HOST_MAX];  // socket path or host name
  int port;                 // 0 for a UNIX socket, as libmosquitto expects
  bool tcp;
};

// Parse url (null or "" means BUS_URL_DEFAULT). 0, or -1 when it is malformed.
int bus_url_parse(const char *url, bus_url_t *out);
