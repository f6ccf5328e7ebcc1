#include "timeline_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "intake.h"

namespace {

constexpr int SIM_FILES_EVERY = 5;  // polls between two reads of the boot selection

std::string read_small(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  std::string out = s.str();
  if (out.size() > 65536) out.resize(65536);
  return out;
}

void sim_files(console_t *c, const std::string &root) {
  const std::string selected = boot_selection_of(read_small(root + "/uboot.env"));
  std::string booted = read_small(root + "/run/boot-selection");
  while (!booted.empty() && (booted.back() == '\n' || booted.back() == '\r')) booted.pop_back();
  if (booted.size() != 3) booted.clear();
  std::lock_guard<std::mutex> g(c->lock);
  view_selection(&c->view, selected, booted);
}

void follow(timeline_follow_t *f) {
  int fd = -1;
  ino_t inode = 0;
  off_t pos = 0;
  std::string pending;
  bool skipping = false;  // inside a line too long to keep
  char buf[65536];
  for (int tick = 0; !f->c->stop.load(); ++tick) {
    if (!f->simRoot.empty() && tick % SIM_FILES_EVERY == 0) sim_files(f->c, f->simRoot);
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
    if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(TIMELINE_POLL_MS));
  }
  if (fd >= 0) close(fd);
}

}  // namespace

std::string boot_selection_of(const std::string &env) {
  static constexpr std::string_view KEY = "bootcmd=run bootcmd_";
  size_t at = 0;
  while ((at = env.find(KEY, at)) != std::string::npos) {
    if (at == 0 || env[at - 1] == '\n') {
      const std::string rest = env.substr(at + KEY.size(), 4);
      if (rest.size() >= 3 && (rest.size() == 3 || rest[3] == '\n')) {
        bool letters = true;
        for (int i = 0; i < 3; ++i) letters = letters && (rest[i] == 'a' || rest[i] == 'b');
        if (letters) return rest.substr(0, 3);
      }
    }
    at += KEY.size();
  }
  return "";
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
