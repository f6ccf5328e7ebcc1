// Test support: a real HTTP server (lighttpd) on a free loopback port, serving one
// folder, with a configuration file written here. For tests and benchmarks of
// programs that fetch over HTTP (Range requests included: lighttpd answers them
// for static files). HUB_LIGHTTPD overrides the server's path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testsupport.h"

namespace hubtest {

struct HttpServer {
  TempDir dir;          // configuration and logs
  std::string docRoot;  // the folder served
  int port = -1;
  std::unique_ptr<Process> process;
  // "http://127.0.0.1:<port>/<path>"
  std::string url(std::string_view path) const;
  ~HttpServer();
};

// Starts the server on docRoot and waits until it accepts connections; a port
// taken meanwhile by someone else is given up for another. Null (with the reason
// in *why when given) if it does not come up within timeoutMs.
std::unique_ptr<HttpServer> startHttpServer(const std::string &docRoot, int timeoutMs = 15000,
                                            std::string *why = nullptr);

}  // namespace hubtest
