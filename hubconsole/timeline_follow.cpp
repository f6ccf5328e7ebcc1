#include "timeline_follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "intake.h"

namespace {

constexpr int SIM_FILES_EVERY_MS = 500;  // the boot selection is read this often
constexpr size_t SIM_FILE_MAX = 65536;   // tail of the platform log read

// The last `max` bytes of a file ("" when it cannot be read).
std::string read_tail(const std::string &path, size_t max) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string out;
  if (fstat(fd, &st) == 0) {
    const off_t from = st.st_size > static_cast<off_t>(max) ? st.st_size - static_cast<off_t>(max) : 0;
    out.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t n = pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  return out;
}

bool slot_letters(const std::string &s) {
  if (s.size() != 3) return false;
  for (char c : s) {
    if (c != 'a' && c != 'b') return false;
  }
  return true;
}

// The simulator's platform log lists every fw_setenv (the committed selection);
// run/boot-selection is what its first process booted last.
void sim_files(console_t *c, const std::string &root) {
  const std::string selected = committed_selection(read_tail(root + "/platform.log", SIM_FILE_MAX));
  std::string booted = read_tail(root + "/run/boot-selection", 16);
  while (!booted.empty() && (booted.back() == '\n' || booted.back() == '\r')) booted.pop_back();
  if (!slot_letters(booted)) booted.clear();
  std::lock_guard<std::mutex> g(c->lock);
  view_selection(&c->view, selected.empty() ? booted : selected, booted);
}

// Wakes on any change in the timeline's folder (the file growing, or made anew).
int watch_folder(const std::string &path) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || path.empty()) return fd;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE);
  return fd;
}

void wait_change(int ino, int ms) {
  if (ino < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  pollfd p{ino, POLLIN, 0};
  if (poll(&p, 1, ms) > 0) {
    char drain[4096];
    while (read(ino, drain, sizeof drain) > 0) {}
  }
}

void follow(timeline_follow_t *f) {
  int fd = -1;
  ino_t inode = 0;
  off_t pos = 0;
  std::string pending;
  bool skipping = false;  // inside a line too long to keep
  char buf[65536];
  const int ino = watch_folder(f->path);
  auto simAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!f->c->stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (!f->simRoot.empty() && now - simAt >= std::chrono::milliseconds(SIM_FILES_EVERY_MS)) {
      sim_files(f->c, f->simRoot);
      simAt = now;
    }
    struct stat st;
    if (!f->path.empty() && stat(f->path.c_str(), &st) == 0 && (fd < 0 || st.st_ino != inode || st.st_size < pos)) {
      if (fd >= 0) close(fd);
      fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
      inode = st.st_ino;
      pos = 0;
      pending.clear();
      skipping = false;
    }
    bool more = false;
    if (fd >= 0) {
      const ssize_t n = pread(fd, buf, sizeof buf, pos);
      if (n > 0) {
        pos += n;
        more = true;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') {
            if (!skipping) intake_timeline_line(f->c, pending);
            pending.clear();
            skipping = false;
          } else if (!skipping) {
            if (pending.size() >= TIMELINE_LINE_MAX) {
              skipping = true;
              pending.clear();
            } else {
              pending += buf[i];
            }
          }
        }
      }
    }
    if (!more) wait_change(ino, SIM_FILES_EVERY_MS);
  }
  if (fd >= 0) close(fd);
  if (ino >= 0) close(ino);
}

}  // namespace

std::string committed_selection(const std::string &log) {
  static constexpr std::string_view KEY = "fw_setenv bootcmd run bootcmd_";
  std::string last;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.size() == KEY.size() + 3 && line.substr(0, KEY.size()) == KEY) {
      const std::string letters(line.substr(KEY.size()));
      if (slot_letters(letters)) last = letters;
    }
    at = end + 1;
  }
  return last;
}

void timeline_follow_start(timeline_follow_t *f, console_t *c, const std::string &path, const std::string &simRoot) {
  f->c = c;
  f->path = path;
  f->simRoot = simRoot;
  f->thread = std::thread(follow, f);
}

void timeline_follow_join(timeline_follow_t *f) {
  if (f->thread.joinable()) f->thread.join();
}
