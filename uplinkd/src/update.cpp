#include "update.h"

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "clients.h"
#include "eventloop.h"
#include "frame.h"
#include "gpio.h"
#include "link.h"
#include "serial.h"
#include "uplink/protocol.h"
#include "util/alloc.h"

uint8_t *binary = nullptr;
int32_t binaryLen = 0;

namespace {

using namespace uplink;

constexpr int32_t kHandshakeMs = 3000;
constexpr int32_t kProbeMs = 3000;
constexpr int32_t kBlockAnswerMs = 500;
constexpr int32_t kEotAnswerMs = 3000;
constexpr char kHandshake[] = "xmodem";
constexpr int kHandshakeLen = sizeof kHandshake - 1;
constexpr int kHandshakeRepeats = 32;
constexpr int kProbeRequests = 2;
constexpr int kNakLimit = 10;
constexpr int kTimeoutLimit = 10;  // the eleventh silent time-out ends the attempt
constexpr int32_t kUnlimitedAttempts = 0x7FFFFFFF;
constexpr int kResetFramesMax = 4;
constexpr uint8_t kResetDeviceVersion = 17;

enum class Phase : uint8_t { Handshake, Probe, Block, End };

struct OtaState_t {
  int requester;
  uint8_t status;  // 0 while the attempt goes on
  // handshake
  uint8_t match[kHandshakeLen];
  int fill;
  int repeat;
  // probe
  int requests;
  // transfer and end
  uint8_t answer;
  uint8_t blockNo;
  int32_t offset;
  int32_t chunk;
  int naks;
  int timeouts;
};

uint8_t otaBuf[kMessageMax];

void setStatus(OtaState_t &st, uint8_t status) {
  if (st.status == 0) st.status = status;
}

void broadcastStatus(uint8_t status) {
  const uint8_t message[kStatusMessageLen] = {MsgFirmware, status};
  sendClient(0, message, sizeof message);
}

void broadcastProgress(int32_t offset) {
  uint8_t message[kProgressMessageLen] = {MsgFirmware};
  moveI(message + 1, static_cast<uint32_t>(offset), 4);
  moveI(message + 5, static_cast<uint32_t>(binaryLen), 4);
  sendClient(0, message, sizeof message);
}

// After a mismatch, the held bytes from the first place where the text could
// begin again; returns how many are kept.
int keepHandshakeStart(uint8_t *held, int fill) {
  for (int k = 1; k < fill; ++k) {
    if (memcmp(held + k, kHandshake, static_cast<size_t>(fill - k)) == 0) {
      memmove(held, held + k, static_cast<size_t>(fill - k));
      return fill - k;
    }
  }
  return 0;
}

// Handshake: "xmodem" 32 times in a row, nothing in between. Bytes before the
// first text (left from the application) must not make the outcome depend on how
// the reads happen to split the stream, so a mismatch keeps a possible new start.
void handshakeSerial(OtaState_t &st) {
  int n = readSerial(serialFd, st.match + st.fill, kHandshakeLen - st.fill);
  if (n == 0) return;
  st.fill += n;
  if (memcmp(st.match, kHandshake, static_cast<size_t>(st.fill)) != 0) {
    st.fill = keepHandshakeStart(st.match, st.fill);
    st.repeat = 0;
  } else if (st.fill == kHandshakeLen) {
    st.fill = 0;
    ++st.repeat;
  }
}
void handshakeTimeout(OtaState_t &st) { setStatus(st, FwNoHandshake); }
bool handshakeWaiting(const OtaState_t &st) { return st.status == 0 && st.repeat < kHandshakeRepeats; }

// Probe: two 'C' in a row.
void probeSerial(OtaState_t &st) {
  uint8_t b;
  if (readSerial(serialFd, &b, 1) == 0) return;
  st.requests = b == kCrcRequest ? st.requests + 1 : 0;
}
void probeTimeout(OtaState_t &st) { setStatus(st, FwNoProbe); }
bool probeWaiting(const OtaState_t &st) { return st.status == 0 && st.requests < kProbeRequests; }

// Block answer: ACK moves on; anything else counts against the block. A 'C' keeps
// the wait going without a resend.
void blockSerial(OtaState_t &st) {
  uint8_t b;
  if (readSerial(serialFd, &b, 1) == 0) return;
  st.answer = b;
  if (b == kAck) {
    broadcastProgress(st.offset);
    ++st.blockNo;
    st.offset += st.chunk;
    version = -1;
    st.naks = 0;
    st.timeouts = 0;
  } else if (++st.naks == kNakLimit) {
    setStatus(st, FwTooManyNaks);
  }
}
void blockTimeout(OtaState_t &st) {
  st.answer = kNak;
  if (st.timeouts == kTimeoutLimit) setStatus(st, FwTimeout);
  ++st.timeouts;
}
bool answerWaiting(const OtaState_t &st) { return st.status == 0 && st.answer == kCrcRequest; }

// End of transmission: one byte decides.
void endSerial(OtaState_t &st) {
  uint8_t b;
  if (readSerial(serialFd, &b, 1) == 0) return;
  st.answer = b;
  setStatus(st, b == kAck ? FwDone : FwEotRefused);
}
void endTimeout(OtaState_t &st) { setStatus(st, FwTimeout); }

struct PhaseOps {
  void (*onSerial)(OtaState_t &st);
  void (*onTimeout)(OtaState_t &st);
  bool (*waiting)(const OtaState_t &st);
};

constexpr std::array<PhaseOps, 4> kPhases = {{
    {handshakeSerial, handshakeTimeout, handshakeWaiting},
    {probeSerial, probeTimeout, probeWaiting},
    {blockSerial, blockTimeout, answerWaiting},
    {endSerial, endTimeout, answerWaiting},
}};
static_assert(kPhases.size() == static_cast<size_t>(Phase::End) + 1);

// A client's events during the update: the rest of a cut-short message goes on,
// and what it sends gets the reduced service.
void clientEvent(OtaState_t &st, const epoll_event &ev) {
  if (ev.events & EPOLLOUT) flushClient(ev.data.fd);
  if ((ev.events & ~static_cast<uint32_t>(EPOLLOUT)) != 0 && readOtaClient(ev.data.fd, st.requester, otaBuf) == 0)
    st.status = FwAborted;  // an abort outranks whatever the phase decided
}

// Link timers rest during the update, listeners keep accepting, clients get the
// reduced service. Serial and time-out events belong to the phase, and count only
// while it still waits (later events of a batch do not undo its outcome).
void otaEvent(OtaState_t &st, const PhaseOps &ops, const epoll_event &ev) {
  int fd = ev.data.fd;
  if (fd == serialFd) {
    if (ops.waiting(st)) ops.onSerial(st);
    dropDeadSerial(ev.events);
  } else if (fd == timeoutFd) {
    readTimer(fd);
    if (ops.waiting(st)) ops.onTimeout(st);
  } else if (fd == probeFd || fd == retransFd) {
    readTimer(fd);
  } else if (isListenFd(fd)) {
    acceptClient(fd);
  } else {
    clientEvent(st, ev);
  }
}

void otaWait(OtaState_t &st, Phase phase) {
  const PhaseOps &ops = kPhases[static_cast<size_t>(phase)];
  epoll_event events[kEventBatchMax];
  while (ops.waiting(st)) {
    int count = epoll_wait(epollFd, events, kEventBatchMax, -1);
    for (int i = 0; i < count; ++i) otaEvent(st, ops, events[i]);
  }
}

// The rest of the outer loop's batch: serial bytes stay for the update.
void finishBatch(OtaState_t &st, epoll_event *events, int &pos, int &count) {
  for (int i = pos + 1; i < count; ++i) {
    int fd = events[i].data.fd;
    if (fd == serialFd) continue;
    if (fd == probeFd || fd == retransFd || fd == timeoutFd)
      readTimer(fd);
    else if (isListenFd(fd))
      acceptClient(fd);
    else
      clientEvent(st, events[i]);
  }
  pos = count;
}

int stopAttempt(uint8_t status) {
  broadcastStatus(status);
  return status == FwAborted ? 1 : 0;
}

}  // namespace

int readPlainFile(const char *path) {
  // Non-blocking open: a FIFO named by a client must not hang the daemon.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = 0;
  // Only a regular file is an image: a directory or a device has no size to send.
  struct stat st {};
  off_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  // An empty image is refused as unreadable: there is nothing to flash.
  if (size > 0 && size <= INT32_MAX && lseek(fd, 0, SEEK_SET) == 0) {
    FreeEx(binary);
    binary = static_cast<uint8_t *>(MallocEx(nullptr, 0, static_cast<uint32_t>(size)));
    binaryLen = binary != nullptr ? static_cast<int32_t>(size) : 0;
    int32_t got = 0;
    while (binary != nullptr && got < binaryLen) {
      ssize_t n = read(fd, binary + got, static_cast<size_t>(binaryLen - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<int32_t>(n);
    }
    ok = binary != nullptr && got == binaryLen;
  }
  close(fd);
  return ok;
}

int resetDevice() {
  if (version != kResetDeviceVersion) return 1;
  // An application that keeps talking could keep this going for ever: it gets the
  // handshake's own time to make way for the bootloader.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t until = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + kHandshakeMs;
  for (;;) {
    // One of these numbers is the one the MCU expects next.
    for (int32_t s = ackTxSeq; s != seqAdd(nextTxSeq, 1) && s != seqAdd(ackTxSeq, kResetFramesMax);
         s = seqAdd(s, 1)) {
      uint8_t frame[8] = {kFrameStart, static_cast<uint8_t>(s & 0x0F), 2, McuReset, 0x00, 0x01};
      moveI(frame + 6, getCrc(frame, 6), 2);
      writeSerial(serialFd, frame, sizeof frame);
      writeSerialWait(serialFd);
    }
    // Fewer than seven bytes leave the pre-filled text whole: the bootloader is
    // then taken to be on its way.
    uint8_t buf[13] = "xmodemxmodem";
    readSerial(serialFd, buf, sizeof buf);
    size_t len = strnlen(reinterpret_cast<const char *>(buf), sizeof buf);
    if (memmem(buf, len, kHandshake, kHandshakeLen) != nullptr) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 >= until) return 0;
  }
}

int readOtaClient(int fd, int requester, uint8_t *buffer) {
  int id = clientToCid(fd);
  if (id < 0) {  // left earlier in this batch
    removeEvent(epollFd, fd, EPOLLIN);
    return 1;
  }
  ssize_t n = recv(fd, buffer, kMessageMax, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  if (n == 0 && !peerClosed(fd)) return 1;  // an empty packet, not a close
  if (n < 0) logFromFail(id, errno);
  if (n <= 0) {
    dropClient(fd);
    return fd == requester ? 0 : 1;
  }
  int len = static_cast<int>(n);
  if (buffer[0] == MsgAlive || buffer[0] == MsgClientId || buffer[0] == MsgLogControl) {
    logFrom(id, buffer, len, nullptr);
    serveDaemonMessage(id, buffer, len);
    return 1;
  }
  if (fd == requester && len == 1 && buffer[0] == MsgFirmware) {
    logFrom(id, buffer, len, nullptr);
    return 0;
  }
  logFrom(id, buffer, len, "(Not Handled during OTA)");
  return 1;
}

int startOta(int requester, const uint8_t * /*request*/, epoll_event *events, int &pos, int &count) {
  OtaState_t st{};
  st.requester = requester;

  finishBatch(st, events, pos, count);
  if (st.status != 0) return stopAttempt(st.status);

  gpioHigh();
  if (resetDevice() == 0) {  // no way into the bootloader: as a missing handshake
    gpioLow();
    return stopAttempt(FwNoHandshake);
  }
  startTimer(timeoutFd, kHandshakeMs);
  otaWait(st, Phase::Handshake);
  gpioLow();
  if (st.status != 0) return stopAttempt(st.status);

  startTimer(timeoutFd, kProbeMs);
  otaWait(st, Phase::Probe);
  if (st.status != 0) return stopAttempt(st.status);

  broadcastStatus(FwBegin);
  st.blockNo = 1;
  uint8_t block[kXmodemBlock];
  do {
    st.chunk = buildXmodemBlock(block, st.blockNo, binary, binaryLen, st.offset);
    writeSerialAll(serialFd, block, kXmodemBlock);
    st.answer = kCrcRequest;
    startTimer(timeoutFd, kBlockAnswerMs);
    otaWait(st, Phase::Block);
  } while (st.status == 0 && st.offset < binaryLen);
  if (st.status != 0) {
    broadcastStatus(st.status);
    writeSerialAll(serialFd, &kCan, 1);
    // The link restart flushes the line: the bootloader must see the abort first.
    writeSerialWait(serialFd);
    return st.status == FwAborted ? 1 : 0;
  }

  writeSerialAll(serialFd, &kEot, 1);
  st.answer = kCrcRequest;
  startTimer(timeoutFd, kEotAnswerMs);
  otaWait(st, Phase::End);
  broadcastStatus(st.status);
  return st.status == FwDone || st.status == FwAborted ? 1 : 0;
}

void updateFirmware(int fd, const uint8_t *request, int len, epoll_event *events, int &pos, int &count) {
  if (request[kFirmwareVersionAt] == version) {
    broadcastStatus(FwSameVersion);
    return;
  }
  // The path runs to its 0 byte or to the message's end, never beyond.
  char path[kFirmwarePathMax + 1] = "";
  if (len > kFirmwarePathAt) {
    size_t n = strnlen(reinterpret_cast<const char *>(request + kFirmwarePathAt), static_cast<size_t>(len - kFirmwarePathAt));
    memcpy(path, request + kFirmwarePathAt, n);
    path[n] = 0;
  }
  if (readPlainFile(path) == 0) {
    broadcastStatus(FwNoImage);
    return;
  }
  finishPulse();  // the update drives GPIO 58 itself
  setAlive(0);

  int32_t attempts = len > kFirmwareTriesAt && request[kFirmwareTriesAt] != 0 ? request[kFirmwareTriesAt] : kUnlimitedAttempts;
  while (attempts != 0 && startOta(fd, request, events, pos, count) == 0) --attempts;

  // The link starts from scratch: the MCU runs new firmware, or a bootloader.
  // Only input is discarded: the output side was drained after the last CAN, and
  // flushing it would still drop bytes in flight (on a pseudo-terminal the flush
  // reaches into the other side's buffer), so the bootloader could miss the abort.
  ready = 0;
  resetSeq();
  tcflush(serialFd, TCIFLUSH);
  sendHello();
}
