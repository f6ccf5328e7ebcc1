// ptyioctl: LD_PRELOAD shim for running UART code on pseudo-terminals.
//
// A pty has no serial driver behind it, so TIOCGSERIAL/TIOCSSERIAL fail with
// ENOTTY and code that insists on setting the FIFO size or low-latency flag
// refuses the device. This library answers those two requests on pty
// descriptors only, keeping one plausible serial_struct per descriptor, and
// hands every other request, and every request on any other descriptor, to the
// C library's ioctl unchanged.
//
// Use: LD_PRELOAD=<build>/lib/libptyioctl.so program ...
// (with a sanitized program also ASAN_OPTIONS=verify_asan_link_order=0).
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>

#include "ioctl_preload.h"

namespace {

// Unix98 pty slaves use majors 136..143; the multiplexer /dev/ptmx is 5:2.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

constexpr int kPortUart16550A = 4;  // PORT_16550A
constexpr int kDefaultFifo = 16;
constexpr int kDefaultBaudBase = 115200;

struct PortSlot {
  int fd;
  dev_t rdev;
  serial_struct ss;
};

// A handful of ptys per process is the most a test or simulator opens.
constexpr size_t kMaxSlots = 64;
std::array<PortSlot, kMaxSlots> slots{};
size_t slotCount = 0;
pthread_mutex_t slotLock = PTHREAD_MUTEX_INITIALIZER;

bool isPty(int fd, dev_t *rdev) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned maj = major(st.st_rdev);
  unsigned min = minor(st.st_rdev);
  bool pty = (maj >= kPtySlaveMajorFirst && maj <= kPtySlaveMajorLast) || (maj == kPtmxMajor && min == kPtmxMinor);
  if (pty) *rdev = st.st_rdev;
  return pty;
}

serial_struct defaultPort(dev_t rdev) {
  serial_struct ss;
  memset(&ss, 0, sizeof ss);
  ss.type = kPortUart16550A;
  ss.line = static_cast<int>(minor(rdev));
  ss.xmit_fifo_size = kDefaultFifo;
  ss.baud_base = kDefaultBaudBase;
  ss.close_delay = 50;
  ss.closing_wait = 3000;
  return ss;
}

// Slot for (fd, device); a descriptor reused for another device starts afresh.
// Called with slotLock held. Returns nullptr when the table is full.
PortSlot *findSlot(int fd, dev_t rdev) {
  for (size_t i = 0; i < slotCount; ++i) {
    if (slots[i].fd == fd) {
      if (slots[i].rdev != rdev) {
        slots[i].rdev = rdev;
        slots[i].ss = defaultPort(rdev);
      }
      return &slots[i];
    }
  }
  if (slotCount == kMaxSlots) return nullptr;
  PortSlot *s = &slots[slotCount++];
  s->fd = fd;
  s->rdev = rdev;
  s->ss = defaultPort(rdev);
  return s;
}

int serialIoctl(int fd, dev_t rdev, unsigned long request, serial_struct *arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  pthread_mutex_lock(&slotLock);
  PortSlot *s = findSlot(fd, rdev);
  if (s != nullptr) {
    if (request == TIOCGSERIAL)
      *arg = s->ss;
    else
      s->ss = *arg;
  }
  pthread_mutex_unlock(&slotLock);
  if (s == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

}  // namespace

bool simIoctl(int fd, unsigned long request, void *arg, int *result) {
  dev_t rdev = 0;
  if ((request != TIOCGSERIAL && request != TIOCSSERIAL) || !isPty(fd, &rdev)) return false;
  *result = serialIoctl(fd, rdev, request, static_cast<serial_struct *>(arg));
  return true;
}
