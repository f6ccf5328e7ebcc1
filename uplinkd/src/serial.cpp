#include "serial.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedRow {
  int32_t speed;
  speed_t code;
};

constexpr std::array<SpeedRow, 31> kSpeeds = {{
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
}};

// Any value other than 5, 6 or 7 gives eight data bits.
tcflag_t sizeBits(int32_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Pending output in the driver; a driver that cannot tell counts as empty.
int pendingOutput(int fd) {
  int pending = 0;
  if (ioctl(fd, TIOCOUTQ, &pending) != 0) return 0;
  return pending;
}

bool fitsOutput(SerialLine_t &line, int len) {
  if (line.queued >= 0 && fitsBudget(line.budget, static_cast<int>(std::min<int64_t>(line.queued, line.budget)), len))
    return true;
  const int pending = pendingOutput(line.fd);
  line.queued = pending;
  return fitsBudget(line.budget, pending, len);
}

// The driver's FIFO size and low-latency flag.
int setDriverOptions(int fd, int32_t lowLatency, int32_t fifoSize) {
  serial_struct ss{};
  // Read first, so that the fields not changed here go back as the driver had them. A lowLatency
  // of 0 leaves the flag as it was found.
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return -1;
  ss.xmit_fifo_size = fifoSize;
  if (lowLatency != 0) ss.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &ss) != 0) return -1;
  return 0;
}

}  // namespace

uint32_t speedCode(int32_t speed) {
  for (const SpeedRow &row : kSpeeds)
    if (row.speed == speed) return row.code;
  return B0;
}

void makeRaw(termios &tio, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flowCtrl) {
  // The character size is a field of several bits: it has to be cleared before the new value is
  // or-ed in.
  tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizeBits(dataBits);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
  if (parity == 'E' || parity == 'e') {
    tio.c_cflag |= PARENB;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
  } else if (parity == 'O' || parity == 'o') {
    tio.c_cflag |= PARENB | PARODD;
  }
  if (stopBits == 2)
    tio.c_cflag |= CSTOPB;
  else
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  if (flowCtrl != 0)
    tio.c_cflag |= CRTSCTS;
  else
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  // CLOCAL ignores the modem control lines, so a missing carrier does not hold up the line; CREAD
  // turns the receiver on.
  tio.c_cflag |= CREAD | CLOCAL;

  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
  tio.c_iflag &=
      ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL | ISTRIP | PARMRK | IGNBRK | BRKINT);
  if (tio.c_cflag & PARENB) tio.c_iflag |= INPCK | ISTRIP;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With both at 0 a read returns at once with whatever has arrived, even on a blocking
  // descriptor.
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 0;
}

int setSerial(int fd, int32_t speed, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flowCtrl,
              int32_t lowLatency, int32_t fifoSize) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return -1;
  speed_t code = speedCode(speed);
  if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) return -1;
  makeRaw(tio, dataBits, parity, stopBits, flowCtrl);
  if (setDriverOptions(fd, lowLatency, fifoSize) != 0) return -1;
  return tcsetattr(fd, TCSANOW, &tio);
}

int writeSerial(SerialLine_t &line, const uint8_t *data, int len) {
  if (!fitsOutput(line, len)) return 0;
  const int fd = line.fd;
  // A block the driver has begun to take is finished from where it stopped: a
  // frame cut in two, or its first part sent twice, would garble the line.
  constexpr int kRestWaitMs = 100;
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      if (line.queued >= 0) line.queued += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (done == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, kRestWaitMs) <= 0) break;
  }
  return done;
}

void writeSerialAll(SerialLine_t &line, const uint8_t *data, int len) {
  // The budget frees up as the UART drains; a short nap keeps the retry from
  // spinning a core for the tens of milliseconds that can take.
  constexpr timespec kRetryNap = {0, 200000};
  for (int done = 0; done < len;) {
    int n = writeSerial(line, data + done, len - done);
    done += n;
    if (n == 0) nanosleep(&kRetryNap, nullptr);
  }
}

int writeSerialWait(SerialLine_t &line) {
  int pending = 0;
  do {
    if (ioctl(line.fd, TIOCOUTQ, &pending) != 0) break;  // cannot tell: do not hang on it
  } while (pending != 0);
  if (pending == 0) line.queued = 0;
  return 0;
}

int readSerial(int fd, uint8_t *buf, int size) {
  // A negative size would become a huge count in the cast below.
  if (size <= 0) return 0;
  ssize_t n = read(fd, buf, static_cast<size_t>(size));
  return n > 0 ? static_cast<int>(n) : 0;
}
