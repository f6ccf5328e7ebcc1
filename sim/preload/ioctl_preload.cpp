/*
 * Takes the place of the process's ioctl, offers each call to simIoctl and passes on those it
 * declines.
 */
#include "ioctl_preload.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn realIoctl() {
  // RTLD_NEXT skips this library's own ioctl, which would call itself without end.
  static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return fn;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);

  int result = 0;
  if (simIoctl(fd, request, arg, &result)) return result;

  IoctlFn next = realIoctl();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}
