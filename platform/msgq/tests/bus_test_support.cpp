/*
 * Collects what the bus callbacks deliver and drives the other parties of a test: forked bus
 * members, a redirected standard error and an external publisher. Callbacks append to shared lists
 * under one lock and wake the waiting test, which gets a copy of the list. A forked member reports
 * over a pipe, one line per text, after "joined" once its subscriptions stand. Waits end after
 * WAIT_MS with whatever has arrived, so callers check the size or content themselves.
 */
#include "bus_test_support.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bus_url.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_texts;
std::vector<got_record_t> g_records;

// Write end of the pipe, set only in the forked child; childText has no other way to reach it.
int g_childFd = -1;

void childText(const char *text) {
  std::string line = std::string(text) + "\n";
  (void)!write(g_childFd, line.data(), line.size());
}

// Read one line from the child, waiting until the deadline.
bool readLine(child_member_t *c, std::string *line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read may bring several lines, so buffered ones are served before the clock or the pipe
    // is looked at. With "joined\n{}" pending, this call yields "joined" and leaves "{}" for later
    // reads to complete.
    size_t nl = c->pending.find('\n');
    if (nl != std::string::npos) {
      *line = c->pending.substr(0, nl);
      c->pending.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    struct pollfd p = {c->fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // A timeout goes back to the top, where the deadline check ends the loop.
      continue;
    }
    char buf[4096];
    ssize_t n = read(c->fd, buf, sizeof buf);
    // Zero means that the child is gone and its write end closed.
    if (n <= 0) {
      return false;
    }
    c->pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

void collect_text(const char *text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.emplace_back(text);
  g_changed.notify_all();
}

void collect_record(const iot_msgq_record_t *r) {
  std::lock_guard<std::mutex> g(g_lock);
  // Copies by length, not up to a NUL, so zero bytes and a counted terminator stay visible to the
  // test.
  g_records.push_back({r->dest, r->src, r->reserved, r->length, r->kind,
                       std::string(reinterpret_cast<const char *>(r->data), static_cast<size_t>(r->length))});
  g_changed.notify_all();
}

void collect_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.clear();
  g_records.clear();
}

std::vector<std::string> collected_texts(size_t count) {
  std::unique_lock<std::mutex> g(g_lock);
  // A count of 0 returns at once with a snapshot of the list.
  g_changed.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return g_texts.size() >= count; });
  return g_texts;
}

std::vector<got_record_t> collected_records(size_t count) {
  std::unique_lock<std::mutex> g(g_lock);
  g_changed.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return g_records.size() >= count; });
  return g_records;
}

bool child_member_start(child_member_t *c, int id) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel kills the child if the parent dies first, so an aborted test leaves no member
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    // Must be set before the join, since texts may be delivered from then on.
    g_childFd = fds[1];
    if (iot_msgq_init(id, childText) != 0 || iot_msgq_wait_joined(WAIT_MS) != 0) {
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(1);
    }
    childText("joined");
    for (;;) {
      pause();
    }
  }
  // With this copy closed, the child's death shows up as end of file in readLine.
  close(fds[1]);
  c->pid = pid;
  c->fd = fds[0];
  c->pending.clear();
  c->early.clear();
  if (pid < 0) {
    return false;
  }
  // What waited for it may arrive before its subscriptions are acknowledged.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  std::string line;
  while (readLine(c, &line, deadline)) {
    if (line == "joined") {
      return true;
    }
    c->early.push_back(line);
  }
  return false;
}

std::vector<std::string> child_member_texts(child_member_t *c, size_t count) {
  std::vector<std::string> texts;
  // Taking the early texts keeps arrival order and empties the list, so a second call does not
  // return them again.
  texts.swap(c->early);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  std::string line;
  while (texts.size() < count && readLine(c, &line, deadline)) {
    texts.push_back(line);
  }
  return texts;
}

void child_member_kill(child_member_t *c) {
  if (c->pid > 0) {
    kill(c->pid, SIGKILL);
    // Reaping makes sure that the process is gone on return; the -1 values make a second kill
    // harmless.
    waitpid(c->pid, nullptr, 0);
    c->pid = -1;
  }
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
}

int capture_stderr_begin() {
  char path[] = "/tmp/busstderr.XXXXXX";
  int fd = mkstemp(path);
  // The file lives on without a name until its last descriptor closes.
  unlink(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  return saved;
}

std::string capture_stderr_end(int saved) {
  int fd = dup(STDERR_FILENO);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  // The duplicate shares its offset with the writers, so it stands at the end until rewound.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

int mosquitto_pub(const std::string &topic, const std::string &payload, bool retain) {
  bus_url_t url;
  if (bus_url_parse(std::getenv("HUB_BUS_URL"), &url) != 0) {
    return -1;
  }
  char file[] = "/tmp/buspub.XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) {
    return -1;
  }
  bool written = write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
  close(fd);
  if (!written) {
    unlink(file);
    return -1;
  }
  std::string port = std::to_string(url.port);
  // The payload travels in a file, so zero bytes and large sizes need no place on the command
  // line.
  std::vector<const char *> argv = {"mosquitto_pub", "-q", "1", "-t", topic.c_str(), "-f", file};
  if (url.tcp) {
    argv.insert(argv.end(), {"-h", url.host, "-p", port.c_str()});
  } else {
    argv.insert(argv.end(), {"--unix", url.host});
  }
  if (retain) {
    argv.push_back("-r");
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("mosquitto_pub", const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  unlink(file);
  // A client killed by a signal gives -1; one that could not be started gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
