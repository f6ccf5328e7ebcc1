/*
 * Wraps a character device in a small heap cell holding its descriptor, and offers whole writes
 * and timed reads on it. Open allocates the cell and switches a terminal to raw mode before anyone
 * can use it; close gives both back. Writes take a handle while reads take the bare descriptor, so
 * a caller may also pass a temporary handle built around a descriptor. Errors are printed here and
 * reported by return value.
 */
#include "esp_hosted_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "morbex_log.h"

namespace {

// A pty would echo, translate and even signal on some bytes; raw mode makes it a
// plain byte pipe like the device.
void make_raw_if_terminal(int fd) {
  termios tio{};
  if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
    return;
  }
  cfmakeraw(&tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    morbex_print(1, "\n%s---%d--- raw mode on the link's terminal failed: %m", __func__, __LINE__);
  }
}

}  // namespace

esp_hosted_handle_t *esp_hosted_driver_open(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  auto *handle = static_cast<esp_hosted_handle_t *>(std::malloc(sizeof(esp_hosted_handle_t)));
  if (handle == nullptr) {
    morbex_print(1, "\nFailed to allocate memory \n");
    return nullptr;
  }
  // Not inherited by the bring-up commands' shells; never our controlling terminal.
  handle->fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (handle->fd < 0) {
    perror("open: ");
    std::free(handle);
    return nullptr;
  }
  make_raw_if_terminal(handle->fd);
  return handle;
}

int esp_hosted_driver_write(const esp_hosted_handle_t *handle, const void *data, int length) {
  if (handle == nullptr || handle->fd < 0 || data == nullptr || length <= 0) {
    return -1;
  }
  const ssize_t n = write(handle->fd, data, static_cast<size_t>(length));
  // A short write counts as a failure too: the rest of the frame is not sent after it.
  if (n != length) {
    perror("write: ");
    return -1;
  }
  return 0;
}

int esp_hosted_driver_close(esp_hosted_handle_t **handle) {
  if (handle == nullptr || *handle == nullptr) {
    return -1;
  }
  // Not repeated on failure: on Linux the number may already belong to another open file.
  const int rc = close((*handle)->fd);
  if (rc != 0) {
    perror("close:");
  }
  std::free(*handle);
  *handle = nullptr;
  return rc == 0 ? 0 : -1;
}

int sdio_hal_read(int fd, void *buf, int size, int timeout) {
  if (fd < 0 || buf == nullptr || size <= 0) {
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    // poll counts in milliseconds, so 3 becomes 3000. A signal restarts the wait with the full
    // time-out.
    rc = poll(&p, 1, timeout * 1000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    return rc;
  }
  // poll also returns above 0 for a hang-up or a device error; the read then turns that into 0 or
  // a negative count.
  ssize_t n;
  do {
    n = read(fd, buf, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}
