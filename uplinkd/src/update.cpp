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
constexpr int kCanLimit = 2;       // CANs in a row that end the attempt
constexpr int32_t kUnlimitedAttempts = 0x7FFFFFFF;
constexpr uint8_t kResetDeviceVersion = 17;

enum class Phase : uint8_t { Handshake, Probe, Block, Drain, End };

}  // namespace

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
  // Every copy of a block sent is owed one answer, in the order sent: answers
  // still owed after the block's ACK belong to its other copies, never to the next
  // block.
  int copies;    // copies of the current block on the line
  int answered;  // answers heard for them
  int cans;      // CAN bytes in a row
};

namespace {

void setStatus(OtaState_t &st, uint8_t status) {
  if (st.status == 0) st.status = status;
}

void broadcastStatus(Update_t &u, uint8_t status) {
  const uint8_t message[kStatusMessageLen] = {MsgFirmware, status};
  sendClient(*u.clients, 0, message, sizeof message);
}

void broadcastProgress(Update_t &u, int32_t offset) {
  uint8_t message[kProgressMessageLen] = {MsgFirmware};
  moveI(message + 1, static_cast<uint32_t>(offset), 4);
  moveI(message + 5, static_cast<uint32_t>(u.binaryLen), 4);
  sendClient(*u.clients, 0, message, sizeof message);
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
void handshakeSerial(Update_t &u, OtaState_t &st) {
  int n = readSerial(linkSerialFd(*u.link), st.match + st.fill, kHandshakeLen - st.fill);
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
void handshakeTimeout(Update_t &, OtaState_t &st) { setStatus(st, FwNoHandshake); }
bool handshakeWaiting(const OtaState_t &st) { return st.status == 0 && st.repeat < kHandshakeRepeats; }

// Probe: two 'C' in a row.
void probeSerial(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 0) return;
  st.requests = b == kCrcRequest ? st.requests + 1 : 0;
}
void probeTimeout(Update_t &, OtaState_t &st) { setStatus(st, FwNoProbe); }
bool probeWaiting(const OtaState_t &st) { return st.status == 0 && st.requests < kProbeRequests; }

// Block answer. The receiver answers each copy of a block once, in order, so an
// answer is for the oldest copy not yet answered. An ACK to any copy means the
// block arrived (a receiver acknowledges a repeat of the block it has); a negative
// answer while a later copy is still unanswered waits for that one instead of
// sending yet another copy. A 'C' counts as negative but answers no copy. Two CAN
// bytes in a row are the receiver cancelling (one alone may be line noise).
void blockAnswer(Update_t &u, OtaState_t &st, uint8_t b) {
  if (b != kCrcRequest && st.answered < st.copies) ++st.answered;
  st.cans = b == kCan ? st.cans + 1 : 0;
  if (st.cans >= kCanLimit) {
    setStatus(st, FwTooManyNaks);
    return;
  }
  if (b == kAck) {
    st.answer = b;
    broadcastProgress(u, st.offset);
    ++st.blockNo;
    st.offset += st.chunk;
    linkForgetVersion(*u.link);
    st.naks = 0;
    st.timeouts = 0;
    return;
  }
  if (++st.naks == kNakLimit) {
    setStatus(st, FwTooManyNaks);
    return;
  }
  if (b == kCrcRequest) return;
  if (st.answered < st.copies) {
    linkStartAnswerTimer(*u.link, kBlockAnswerMs);  // a later copy's answer is on its way
    return;
  }
  st.answer = b;
}
void blockSerial(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 0) return;
  blockAnswer(u, st, b);
}
// An answer already on the line outranks a time-out that the same batch handles
// first: the block may have arrived.
void blockTimeout(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 1) {
    blockAnswer(u, st, b);
    return;
  }
  st.answer = kNak;
  if (st.timeouts == kTimeoutLimit) setStatus(st, FwTimeout);
  ++st.timeouts;
}
bool answerWaiting(const OtaState_t &st) { return st.status == 0 && st.answer == kCrcRequest; }

// After a block's ACK, the answers still owed to its other copies are read and
// dropped before the next block goes out; each gets one block answer time, and
// a silent line ends the wait (a receiver may drop a repeat unanswered).
void drainAnswer(Update_t &u, OtaState_t &st, uint8_t b) {
  st.cans = b == kCan ? st.cans + 1 : 0;
  if (st.cans >= kCanLimit) {
    setStatus(st, FwTooManyNaks);
    return;
  }
  if (b == kCrcRequest) return;
  if (++st.answered < st.copies) linkStartAnswerTimer(*u.link, kBlockAnswerMs);
}
void drainSerial(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 1) drainAnswer(u, st, b);
}
void drainTimeout(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 1) {
    drainAnswer(u, st, b);
    return;
  }
  st.answered = st.copies;
}
bool drainWaiting(const OtaState_t &st) { return st.status == 0 && st.answered < st.copies; }

// End of transmission: one byte decides.
void endSerial(Update_t &u, OtaState_t &st) {
  uint8_t b;
  if (readSerial(linkSerialFd(*u.link), &b, 1) == 0) return;
  st.answer = b;
  setStatus(st, b == kAck ? FwDone : FwEotRefused);
}
void endTimeout(Update_t &, OtaState_t &st) { setStatus(st, FwTimeout); }

}  // namespace

struct PhaseOps {
  void (*onSerial)(Update_t &u, OtaState_t &st);
  void (*onTimeout)(Update_t &u, OtaState_t &st);
  bool (*waiting)(const OtaState_t &st);
};

namespace {

constexpr std::array<PhaseOps, 5> kPhases = {{
    {handshakeSerial, handshakeTimeout, handshakeWaiting},
    {probeSerial, probeTimeout, probeWaiting},
    {blockSerial, blockTimeout, answerWaiting},
    {drainSerial, drainTimeout, drainWaiting},
    {endSerial, endTimeout, answerWaiting},
}};
static_assert(kPhases.size() == static_cast<size_t>(Phase::End) + 1);

// The loop's handlers while the update has the line. Serial and time-out events
// belong to the phase, and count only while it still waits (later events of a
// batch do not undo its outcome); before the first wait, serial bytes stay for it.
// ctx is the Update_t.
void otaSerial(void *ctx, int, uint32_t events) {
  Update_t &u = *static_cast<Update_t *>(ctx);
  if (u.attempt == nullptr || u.waitingIn == nullptr) return;
  if (u.waitingIn->waiting(*u.attempt)) u.waitingIn->onSerial(u, *u.attempt);
  dropDeadSerial(*u.link, events);
}

void otaAnswerTimer(void *ctx, int fd, uint32_t) {
  Update_t &u = *static_cast<Update_t *>(ctx);
  // A timer re-armed earlier in the same batch has not expired after all.
  if (!readTimer(fd)) return;
  if (u.attempt != nullptr && u.waitingIn != nullptr && u.waitingIn->waiting(*u.attempt))
    u.waitingIn->onTimeout(u, *u.attempt);
}

// The requester asked to stop or left: an abort outranks whatever the phase decided.
void otaAbort(void *ctx) {
  Update_t &u = *static_cast<Update_t *>(ctx);
  if (u.attempt != nullptr) u.attempt->status = FwAborted;
}

// The clients' firmware hook: ctx is the Update_t.
void firmwareRequest(void *ctx, int fd, const uint8_t *request, int len) {
  updateFirmware(*static_cast<Update_t *>(ctx), fd, request, len);
}

void otaWait(Update_t &u, OtaState_t &st, Phase phase) {
  u.waitingIn = &kPhases[static_cast<size_t>(phase)];
  while (u.waitingIn->waiting(st)) loopWait();
  u.waitingIn = nullptr;
}

int stopAttempt(Update_t &u, uint8_t status) {
  broadcastStatus(u, status);
  return status == FwAborted ? 1 : 0;
}

}  // namespace

int readPlainFile(Update_t &u, const char *path) {
  // Non-blocking open: a FIFO named by a client must not hang the daemon.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = 0;
  // Only a regular file is an image: a directory or a device has no size to send.
  struct stat st {};
  off_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
  // An empty image is refused as unreadable: there is nothing to flash.
  if (size > 0 && size <= INT32_MAX && lseek(fd, 0, SEEK_SET) == 0) {
    FreeEx(u.binary);
    u.binary = static_cast<uint8_t *>(MallocEx(nullptr, 0, static_cast<uint32_t>(size)));
    u.binaryLen = u.binary != nullptr ? static_cast<int32_t>(size) : 0;
    int32_t got = 0;
    while (u.binary != nullptr && got < u.binaryLen) {
      ssize_t n = read(fd, u.binary + got, static_cast<size_t>(u.binaryLen - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<int32_t>(n);
    }
    ok = u.binary != nullptr && got == u.binaryLen;
  }
  close(fd);
  return ok;
}

int resetDevice(Update_t &u) {
  if (linkVersion(*u.link) != kResetDeviceVersion) return 1;
  // An application that keeps talking could keep this going for ever: it gets the
  // handshake's own time to make way for the bootloader.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t until = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + kHandshakeMs;
  for (;;) {
    sendResetFrames(*u.link);
    // Fewer than seven bytes leave the pre-filled text whole: the bootloader is
    // then taken to be on its way.
    uint8_t buf[13] = "xmodemxmodem";
    readSerial(linkSerialFd(*u.link), buf, sizeof buf);
    size_t len = strnlen(reinterpret_cast<const char *>(buf), sizeof buf);
    if (memmem(buf, len, kHandshake, kHandshakeLen) != nullptr) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 >= until) return 0;
  }
}

namespace {
int runAttempt(Update_t &u, OtaState_t &st, const uint8_t *request);
}  // namespace

int startOta(Update_t &u, int requester, const uint8_t *request) {
  OtaState_t st{};
  st.requester = requester;
  u.attempt = &st;
  int finished = runAttempt(u, st, request);
  u.attempt = nullptr;
  return finished;
}

namespace {

int runAttempt(Update_t &u, OtaState_t &st, const uint8_t * /*request*/) {
  // The rest of the batch that held the request: serial bytes stay for the update.
  loopFinishBatch();
  if (st.status != 0) return stopAttempt(u, st.status);

  gpioHigh();
  if (resetDevice(u) == 0) {  // no way into the bootloader: as a missing handshake
    gpioLow();
    return stopAttempt(u, FwNoHandshake);
  }
  linkStartAnswerTimer(*u.link, kHandshakeMs);
  otaWait(u, st, Phase::Handshake);
  gpioLow();
  if (st.status != 0) return stopAttempt(u, st.status);

  linkStartAnswerTimer(*u.link, kProbeMs);
  otaWait(u, st, Phase::Probe);
  if (st.status != 0) return stopAttempt(u, st.status);

  broadcastStatus(u, FwBegin);
  st.blockNo = 1;
  uint8_t block[kXmodemBlock];
  do {
    st.chunk = buildXmodemBlock(block, st.blockNo, u.binary, u.binaryLen, st.offset);
    writeSerialAll(linkLine(*u.link), block, kXmodemBlock);
    ++st.copies;
    st.answer = kCrcRequest;
    linkStartAnswerTimer(*u.link, kBlockAnswerMs);
    otaWait(u, st, Phase::Block);
    if (st.status == 0 && st.answer == kAck) {
      if (st.answered < st.copies) {
        linkStartAnswerTimer(*u.link, kBlockAnswerMs);
        otaWait(u, st, Phase::Drain);
      }
      st.copies = 0;
      st.answered = 0;
    }
  } while (st.status == 0 && st.offset < u.binaryLen);
  if (st.status != 0) {
    broadcastStatus(u, st.status);
    writeSerialAll(linkLine(*u.link), &kCan, 1);
    // The link restart flushes the line: the bootloader must see the abort first.
    writeSerialWait(linkLine(*u.link));
    return st.status == FwAborted ? 1 : 0;
  }

  writeSerialAll(linkLine(*u.link), &kEot, 1);
  st.answer = kCrcRequest;
  linkStartAnswerTimer(*u.link, kEotAnswerMs);
  otaWait(u, st, Phase::End);
  broadcastStatus(u, st.status);
  return st.status == FwDone || st.status == FwAborted ? 1 : 0;
}

}  // namespace

void updateInit(Update_t &u, Link_t &link, Clients_t &clients) {
  u.link = &link;
  u.clients = &clients;
  u.binary = nullptr;
  u.binaryLen = 0;
  u.attempt = nullptr;
  u.waitingIn = nullptr;
  clientsSetFirmware(clients, firmwareRequest, &u);
}

void updateFirmware(Update_t &u, int fd, const uint8_t *request, int len) {
  if (request[kFirmwareVersionAt] == linkVersion(*u.link)) {
    broadcastStatus(u, FwSameVersion);
    return;
  }
  // The path runs to its 0 byte or to the message's end, never beyond.
  char path[kFirmwarePathMax + 1] = "";
  if (len > kFirmwarePathAt) {
    size_t n =
        strnlen(reinterpret_cast<const char *>(request + kFirmwarePathAt), static_cast<size_t>(len - kFirmwarePathAt));
    memcpy(path, request + kFirmwarePathAt, n);
    path[n] = 0;
  }
  if (readPlainFile(u, path) == 0) {
    broadcastStatus(u, FwNoImage);
    return;
  }
  finishPulse(*u.link);  // the update drives GPIO 58 itself
  setAlive(*u.link, 0);

  int32_t attempts =
      len > kFirmwareTriesAt && request[kFirmwareTriesAt] != 0 ? request[kFirmwareTriesAt] : kUnlimitedAttempts;
  linkPause(*u.link, otaSerial, otaAnswerTimer, &u);
  clientsReduce(*u.clients, fd, otaAbort, &u);
  while (attempts != 0 && startOta(u, fd, request) == 0) --attempts;
  clientsFullService(*u.clients);
  linkRestart(*u.link);
}
