/*
 * Writes a broker configuration into a fresh folder, forks mosquitto on it and polls until it
 * takes connections. What later calls need is kept in the caller's hub_broker_t: spawn() sets pid
 * once the child exists and reap() sets it back to -1. Start must come first, as it clears the
 * record and makes the folder; restart reuses the configuration already written, so the address
 * stays the same. Nothing locks the record, so calls on one broker must not overlap.
 */
#include "hub_broker_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef HUB_BROKER_CONF
#error "HUB_BROKER_CONF names the shipped broker configuration"
#endif

namespace {

constexpr const char *MOSQUITTO_DEFAULT = "/usr/sbin/mosquitto";
constexpr int READY_TIMEOUT_MS = 10000;
constexpr int STOP_TIMEOUT_MS = 5000;
constexpr int POLL_MS = 10;

// Keys of the shipped configuration that the fixture sets itself.
constexpr std::string_view REPLACED_KEYS[] = {
    "user",     "listener", "persistence",     "persistence_location", "persistence_file",
    "log_dest", "pid_file", "set_tcp_nodelay",
};
constexpr std::string_view QUEUE_LIMIT_KEY = "max_queued_messages";

void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Tells whether a shipped line is left out of the fixture's copy. The first word is compared
// whole, so "  listener 1883" goes while "persistent_client_expiration 1d" stays, as do comments
// and blank lines. Without queueLimit the shipped queue limit stays in force.
bool replacedKey(std::string_view line, bool queueLimit) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#') {
    return false;
  }
  line.remove_prefix(start);
  std::string_view key = line.substr(0, line.find_first_of(" \t\r\n"));
  if (queueLimit && key == QUEUE_LIMIT_KEY) {
    return true;
  }
  for (std::string_view k : REPLACED_KEYS) {
    if (key == k) {
      return true;
    }
  }
  return false;
}

// The zeroed address asks for port 0, which makes the kernel pick an unused port; getsockname()
// reads it back. The socket is closed so that the broker can bind the port itself.
int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Copies the shipped file without the replaced keys, then appends the fixture's values. A listener
// line left in would open a further address beside the fixture's own.
int writeConfig(const hub_broker_t *b) {
  FILE *in = std::fopen(HUB_BROKER_CONF, "r");
  if (!in) {
    std::fprintf(stderr, "broker fixture: cannot read %s: %s\n", HUB_BROKER_CONF, std::strerror(errno));
    return -1;
  }
  FILE *out = std::fopen(b->conf, "w");
  if (!out) {
    std::fprintf(stderr, "broker fixture: cannot write %s: %s\n", b->conf, std::strerror(errno));
    std::fclose(in);
    return -1;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, in)) {
    if (!replacedKey(line, b->options.max_queued_messages > 0)) {
      std::fputs(line, out);
    }
  }
  std::fclose(in);
  std::fprintf(out, "\n# test fixture\n");
  // As root the broker would drop to `mosquitto`, which cannot enter our 0700 folder.
  if (geteuid() == 0) {
    std::fprintf(out, "user root\n");
  }
  std::fprintf(out, "persistence %s\n", b->options.persistence ? "true" : "false");
  std::fprintf(out, "persistence_location %s/\n", b->dir);
  std::fprintf(out, "persistence_file bus.db\n");
  std::fprintf(out, "log_dest stderr\n");
  if (b->options.max_queued_messages > 0) {
    std::fprintf(out, "max_queued_messages %d\n", b->options.max_queued_messages);
  }
  if (b->options.transport == HUB_BROKER_TCP) {
    std::fprintf(out, "set_tcp_nodelay true\n");
    std::fprintf(out, "listener %d 127.0.0.1\n", b->port);
  } else {
    std::fprintf(out, "listener 0 %s\n", b->host);
  }
  // fclose() flushes the last buffered text, so a full disk may show up first here.
  return std::fclose(out) == 0 ? 0 : -1;
}

// A completed connect() proves that the listener is up, which a live process alone does not.
bool accepts(const hub_broker_t *b) {
  int fd;
  int rc;
  if (b->options.transport == HUB_BROKER_TCP) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(b->port));
    rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", b->host);
    rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  close(fd);
  return rc == 0;
}

void dumpLog(const hub_broker_t *b) {
  FILE *f = std::fopen(b->log, "r");
  if (!f) {
    return;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::fprintf(stderr, "broker: %s", line);
  }
  std::fclose(f);
}

// Forks the broker and tries it every 10 ms, up to 1000 times. The parent-death signal is tied to
// the forking thread, so call this from a thread that outlives the use of the broker.
int spawn(hub_broker_t *b) {
  const char *exe = std::getenv("HUB_MOSQUITTO");
  if (!exe || !*exe) {
    exe = MOSQUITTO_DEFAULT;
  }
  // O_APPEND keeps the output of earlier runs after a restart. O_CLOEXEC closes this descriptor in
  // the broker, while the copies made by dup2() stay open.
  int logFd = open(b->log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) {
    std::fprintf(stderr, "broker fixture: cannot open %s: %s\n", b->log, std::strerror(errno));
    return -1;
  }
  char *const argv[] = {const_cast<char *>(exe), const_cast<char *>("-c"), b->conf, nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "broker fixture: fork: %s\n", std::strerror(errno));
    close(logFd);
    return -1;
  }
  if (pid == 0) {
    // A test that dies must not leave its broker behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execv(exe, argv);
    // Reached only when execv() fails. _exit() skips the exit handlers and stdio buffers inherited
    // from the test; the parent then prints the raw wait status, 127 * 256 = 32512.
    _exit(127);
  }
  close(logFd);
  b->pid = pid;
  for (int waited = 0; waited < READY_TIMEOUT_MS; waited += POLL_MS) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      b->pid = -1;
      std::fprintf(stderr, "broker fixture: %s exited at start (status %d)\n", exe, status);
      dumpLog(b);
      return -1;
    }
    if (accepts(b)) {
      return 0;
    }
    sleepMs(POLL_MS);
  }
  std::fprintf(stderr, "broker fixture: %s does not accept on %s\n", exe, b->url);
  dumpLog(b);
  hub_broker_kill(b);
  return -1;
}

int reap(hub_broker_t *b, int sig) {
  // kill() with pid 0 or -1 would signal a whole group or every process within reach, so a stopped
  // broker is turned away here.
  if (b->pid <= 0) {
    return -1;
  }
  kill(b->pid, sig);
  for (int waited = 0;; waited += POLL_MS) {
    int status;
    if (waitpid(b->pid, &status, WNOHANG) == b->pid) {
      break;
    }
    // After 5000 ms the signal becomes SIGKILL. Changing sig too keeps this branch from running
    // twice; the loop then waits without a limit and the result is still 0.
    if (waited >= STOP_TIMEOUT_MS && sig != SIGKILL) {
      std::fprintf(stderr, "broker fixture: broker ignores signal %d, killing it\n", sig);
      kill(b->pid, SIGKILL);
      sig = SIGKILL;
    }
    sleepMs(POLL_MS);
  }
  b->pid = -1;
  return 0;
}

// nftw() ends its walk on a non-zero result, so the first entry that cannot be removed leaves the
// rest in place.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

int hub_broker_start(hub_broker_t *b, const hub_broker_options_t *options) {
  *b = hub_broker_t{};
  b->pid = -1;
  b->options = options ? *options : hub_broker_options_t{};
  const char *tmp = std::getenv("TMPDIR");
  // sizeof counts the terminating zero, 15 bytes for the suffix, so a TMPDIR of up to 65
  // characters fits the 80 of dir and a longer one gives way to /tmp. The socket path then has at
  // most 79 + 9 = 88 characters.
  if (!tmp || !*tmp || std::strlen(tmp) + sizeof "/hubbus.XXXXXX" > sizeof b->dir) {
    tmp = "/tmp";
  }
  std::snprintf(b->dir, sizeof b->dir, "%s/hubbus.XXXXXX", tmp);
  if (!mkdtemp(b->dir)) {
    std::fprintf(stderr, "broker fixture: mkdtemp %s: %s\n", b->dir, std::strerror(errno));
    return -1;
  }
  std::snprintf(b->conf, sizeof b->conf, "%s/broker.conf", b->dir);
  std::snprintf(b->log, sizeof b->log, "%s/broker.log", b->dir);
  if (b->options.transport == HUB_BROKER_TCP) {
    b->port = freeTcpPort();
    if (b->port < 0) {
      std::fprintf(stderr, "broker fixture: no free loopback port\n");
      return -1;
    }
    std::snprintf(b->host, sizeof b->host, "127.0.0.1");
    std::snprintf(b->url, sizeof b->url, "mqtt://127.0.0.1:%d", b->port);
  } else {
    b->port = 0;
    std::snprintf(b->host, sizeof b->host, "%s/bus.sock", b->dir);
    std::snprintf(b->url, sizeof b->url, "unix:%s", b->host);
  }
  // On failure the folder stays, with any log for reading, until hub_broker_destroy() removes it.
  if (writeConfig(b) != 0 || spawn(b) != 0) {
    return -1;
  }
  setenv("HUB_BUS_URL", b->url, 1);
  return 0;
}

int hub_broker_stop(hub_broker_t *b) { return reap(b, SIGTERM); }

int hub_broker_kill(hub_broker_t *b) { return reap(b, SIGKILL); }

int hub_broker_restart(hub_broker_t *b) {
  // Spawning over a live broker would overwrite its pid, and it could no longer be stopped or
  // reaped.
  if (b->pid > 0) {
    return -1;
  }
  return spawn(b);
}

void hub_broker_destroy(hub_broker_t *b) {
  if (b->pid > 0) {
    hub_broker_stop(b);
  }
  if (b->dir[0]) {
    if (!std::getenv("HUB_BROKER_KEEP")) {
      // FTW_DEPTH visits the contents before their folder, which remove() needs empty; FTW_PHYS
      // keeps symbolic links from being followed.
      nftw(b->dir, removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    }
    b->dir[0] = '\0';
  }
}
