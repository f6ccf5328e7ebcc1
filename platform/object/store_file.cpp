// Crash-safe file replacement for the device store.
#include "store_file.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morbex_log.h"

namespace {

// Replaces, reads and clears small files with POSIX calls, so that whoever opens the final path
// finds the old content or the new one. A replacement goes through write_all, which carries on
// after EINTR and short writes, into a temporary file that is flushed before it is renamed. The
// folder is synced last, because the order of flush, rename and folder sync is what keeps the
// result whole across a crash.
int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

int sync_dir(const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int ret = ::fsync(fd);
  ::close(fd);
  return ret;
}

}  // namespace

int store_write_atomic(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  // The temporary file lies beside the target because rename works only within one filesystem.
  // O_TRUNC drops what an interrupted write left there.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    morbex_print(1, "\n%s---%d--- open %s: %s, not stored", __func__, __LINE__, tmp.c_str(), std::strerror(errno));
    return -1;
  }
  // Without this fsync the rename could reach the medium before the data and leave a short file
  // after a power loss.
  if (write_all(fd, text.data(), text.size()) != 0 || ::fsync(fd) != 0) {
    morbex_print(1, "\n%s---%d--- write %s: %s, not stored", __func__, __LINE__, tmp.c_str(), std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return -1;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    morbex_print(1, "\n%s---%d--- replace %s: %s, not stored", __func__, __LINE__, path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  // The rename is durable only once the folder itself is on the medium.
  if (sync_dir(dir_of(path)) != 0) {
    // Only logged: the new content already stands under path, so the call still returns 0.
    morbex_print(1, "\n%s---%d--- flush folder of %s: %s", __func__, __LINE__, path.c_str(), std::strerror(errno));
  }
  return 0;
}

int store_read_file(const std::string &path, std::string &out) {
  // Cleared before the open, so a missing file leaves out empty.
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return 1;
    }
    morbex_print(1, "\n%s---%d--- open %s: %s", __func__, __LINE__, path.c_str(), std::strerror(errno));
    return -1;
  }
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      morbex_print(1, "\n%s---%d--- read %s: %s", __func__, __LINE__, path.c_str(), std::strerror(errno));
      ::close(fd);
      return -1;
    }
    if (r == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return 0;
}

int store_make_dirs(const std::string &dir) {
  // For "/a/b" this makes "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the leading
  // slash.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        morbex_print(1, "\n%s---%d--- mkdir %s: %s", __func__, __LINE__, part.c_str(), std::strerror(errno));
        return -1;
      }
    }
  }
  // mkdir reports EEXIST for a plain file too, so stat decides whether a folder is there.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int store_clear_dir(const std::string &dir) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return errno == ENOENT ? 0 : -1;
  }
  int ret = 0;
  while (const dirent *e = ::readdir(d)) {
    if (e->d_type == DT_DIR || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    // unlink refuses folders of unknown type by itself (EISDIR): those stay.
    const std::string path = dir + "/" + e->d_name;
    // Some systems answer EPERM for a folder, and ENOENT means the entry is already gone. Other
    // errors set the result, but the loop goes on.
    if (::unlink(path.c_str()) != 0 && errno != EISDIR && errno != EPERM && errno != ENOENT) {
      morbex_print(1, "\n%s---%d--- remove %s: %s", __func__, __LINE__, path.c_str(), std::strerror(errno));
      ret = -1;
    }
  }
  ::closedir(d);
  sync_dir(dir);
  return ret;
}
