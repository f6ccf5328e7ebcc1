/*
 * Runs a lighttpd process that serves one folder for a test. startHttpServer picks a port, writes
 * a configuration into the server's own temporary folder, spawns the program and then connects to
 * it until a connection succeeds. If the process exits first, the loop starts over with another
 * port, and one deadline covers all attempts. The returned object owns the process and stops it
 * when destroyed.
 */
#include "http_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace hubtest {

namespace {

std::string serverPath() {
  const char *env = getenv("HUB_LIGHTTPD");
  return env != nullptr && *env != '\0' ? env : "/usr/sbin/lighttpd";
}

bool writeConfig(const HttpServer &s, const std::string &path) {
  std::ofstream f(path);
  // No modules beyond the static file server; logs stay in the test's folder.
  f << "server.document-root = \"" << s.docRoot << "\"\n"
    << "server.bind = \"127.0.0.1\"\n"
    << "server.port = " << s.port << "\n"
    << "server.errorlog = \"" << s.dir.file("error.log") << "\"\n"
    << "server.pid-file = \"" << s.dir.file("lighttpd.pid") << "\"\n"
    << "server.max-keep-alive-requests = 10000\n"
    << "server.max-keep-alive-idle = 60\n"
    << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
  return static_cast<bool>(f);
}

}  // namespace

std::string HttpServer::url(std::string_view path) const {
  std::string u = "http://127.0.0.1:" + std::to_string(port) + "/";
  u += path;
  return u;
}

// The body runs before the members are destroyed, so the server is down before dir removes the
// folder with its logs and pid file.
HttpServer::~HttpServer() {
  if (process) stopProcess(*process);
}

std::unique_ptr<HttpServer> startHttpServer(const std::string &docRoot, int timeoutMs, std::string *why) {
  auto s = std::make_unique<HttpServer>();
  s->docRoot = docRoot;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string reason = "did not start";
  while (std::chrono::steady_clock::now() < end) {
    s->port = freeTcpPort();
    const std::string conf = s->dir.file("lighttpd.conf");
    if (s->port <= 0 || !writeConfig(*s, conf)) {
      reason = "no free port or configuration not written";
      continue;
    }
    // -D keeps lighttpd in the foreground, so the spawned pid is the server itself and isRunning
    // and stopProcess act on it.
    s->process = spawnProcess({serverPath(), "-D", "-f", conf});
    if (!s->process) {
      reason = "cannot start " + serverPath();
      break;
    }
    while (std::chrono::steady_clock::now() < end && isRunning(*s->process)) {
      int fd = connectTcp(s->port);
      if (fd >= 0) {
        close(fd);
        return s;
      }
      usleep(20000);
    }
    // Exited: most likely the port went to someone else; try another.
    reason = "exited: " + outputOf(*s->process);
    stopProcess(*s->process);
    s->process.reset();
  }
  if (why != nullptr) *why = reason;
  return nullptr;
}

}  // namespace hubtest
