#include "bus_url.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view UNIX_SCHEME = "unix:";
constexpr std::string_view TCP_SCHEME = "mqtt://";

bool copyHost(std::string_view host, bus_url_t *out) {
  if (host.empty() || host.size() >= sizeof out->host) {
    return false;
  }
  std::memcpy(out->host, host.data(), host.size());
  out->host[host.size()] = '\0';
  return true;
}

bool parsePort(std::string_view text, int *port) {
  // Five digits at most keep v within 99999, so it cannot overflow before the range check.
  if (text.empty() || text.size() > 5) {
    return false;
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) {
    return false;
  }
  *port = v;
  return true;
}

bool parseTcp(std::string_view rest, bus_url_t *out) {
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  // Brackets keep an IPv6 host's colons apart from the port's: "[::1]:2000" gives host "::1" and
  // port 2000.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return false;
      }
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    // The first colon ends the host, so a bare "::1" is refused for its port text ":1". Without a
    // colon, substr up to npos takes everything.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      hasPort = true;
    }
  }
  if (host.find('/') != std::string_view::npos) {
    return false;
  }
  out->port = BUS_TCP_PORT_DEFAULT;
  if (hasPort && !parsePort(port, &out->port)) {
    return false;
  }
  out->tcp = true;
  return copyHost(host, out);
}

}  // namespace

int bus_url_parse(const char *url, bus_url_t *out) {
  if (!out) {
    return -1;
  }
  std::string_view text = url && *url ? url : BUS_URL_DEFAULT;
  bus_url_t u{};
  bool ok = false;
  if (text.substr(0, UNIX_SCHEME.size()) == UNIX_SCHEME) {
    u.port = 0;
    u.tcp = false;
    ok = copyHost(text.substr(UNIX_SCHEME.size()), &u);
  } else if (text.substr(0, TCP_SCHEME.size()) == TCP_SCHEME) {
    ok = parseTcp(text.substr(TCP_SCHEME.size()), &u);
  }
  if (!ok) {
    return -1;
  }
  *out = u;
  return 0;
}
