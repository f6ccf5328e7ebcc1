#include "link.h"

#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "config.h"
#include "gpio.h"
#include "serial.h"
#include "uplink/protocol.h"
#include "util/log.h"

namespace {

static_assert((kRetransRingSize & (kRetransRingSize - 1)) == 0, "ring size must be a power of two");

constexpr int kResetFramesMax = 4;

// Record header: (n << 4) | client id while n < 15, else 0xF0 | id and n behind.
constexpr uint8_t kLongRecord = 0x0F;
constexpr int kLongRecordMin = 15;
constexpr int kRecordMax = 3;  // command, header, length

struct Record {
  uint8_t command;
  uint8_t clientId;
  int n;
};

void putRecord(Link_t &link, uint8_t command, int clientId, const uint8_t *payload, int n) {
  Ring_t &ring = link.cbRetrans;
  ringPut(ring, command);
  if (n < kLongRecordMin) {
    ringPut(ring, static_cast<uint8_t>(n << 4 | (clientId & 0x0F)));
  } else {
    ringPut(ring, static_cast<uint8_t>(kLongRecord << 4 | (clientId & 0x0F)));
    ringPut(ring, static_cast<uint8_t>(n));
  }
  ringPutBlock(ring, payload, static_cast<uint32_t>(n));
}

// Reads the next record's head; 0 when the ring holds no whole record.
int getRecordHead(Link_t &link, Record &rec) {
  Ring_t &ring = link.cbRetrans;
  uint8_t header = 0, len = 0;
  if (ringGet(ring, &rec.command) == 0 || ringGet(ring, &header) == 0) return 0;
  rec.clientId = header & 0x0F;
  if ((header >> 4) == kLongRecord) {
    if (ringGet(ring, &len) == 0) return 0;
    rec.n = len;
  } else {
    rec.n = header >> 4;
  }
  return ringUsed(ring) >= static_cast<uint32_t>(rec.n) ? 1 : 0;
}

void dropRecords(Link_t &link, int count) {
  Record rec;
  for (int i = 0; i < count && getRecordHead(link, rec) != 0; ++i)
    ringSkip(link.cbRetrans, static_cast<uint32_t>(rec.n));
}

void restartAliveTimer(Link_t &link) { startTimer(link.timeoutFd, kAliveTimeoutMs); }

void toClients(Link_t &link, int id, const uint8_t *msg, int len) {
  if (link.toClients != nullptr) link.toClients(link.clientsCtx, id, msg, len);
}

// A running pulse's end: reaps the child; answer sends the answering frame and
// starts a waiting pulse, else waiting pulses are forgotten.
void endPulse(Link_t &link, bool answer);

void startPulse(Link_t &link) {
  for (;;) {
    int fd = gpioPulseStart(link.pulse);
    if (fd >= 0 && loopAdd(fd, EPOLLIN, onPulseEvent, &link) == 0) return;
    if (fd >= 0) {  // cannot be waited on: wait here, as before
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, -1);
      gpioPulseEnd(link.pulse);
    }
    encodeCmd(link, link.nextTxSeq, 0, McuGpioPulse, nullptr, 0);
    if (link.pulsesWaiting == 0) return;
    --link.pulsesWaiting;
  }
}

void endPulse(Link_t &link, bool answer) {
  if (link.pulse.fd == -1) return;
  loopRemove(link.pulse.fd);
  gpioPulseEnd(link.pulse);
  if (!answer) {
    link.pulsesWaiting = 0;
    return;
  }
  encodeCmd(link, link.nextTxSeq, 0, McuGpioPulse, nullptr, 0);
  if (link.pulsesWaiting > 0) {
    --link.pulsesWaiting;
    startPulse(link);
  }
}

void discardTimer(void *, int fd, uint32_t) { readTimer(fd); }

}  // namespace

void linkAttach(Link_t &link, int serialFd, int probeFd, int retransFd, int timeoutFd) {
  link.line = serialLine(serialFd, settings().serialFifoSize);
  link.probeFd = probeFd;
  link.retransFd = retransFd;
  link.timeoutFd = timeoutFd;
  link.pulse = {-1, -1};
  link.pulsesWaiting = 0;
  link.ready = 0;
  link.alive = 0;
  link.version = -1;
  link.rx = FrameRx_t{};
  ringInit(link.cbRetrans, link.retransStore, kRetransRingSize);
  resetSeq(link);
}

void linkSetDelivery(Link_t &link, ClientDelivery deliver, void *ctx) {
  link.toClients = deliver;
  link.clientsCtx = ctx;
}

void resetSeq(Link_t &link) {
  link.ackTxSeq = 0;
  link.nackTxSeq = 0;
  link.nextTxSeq = 0;
  link.nextRxSeq = 0;
  ringReset(link.cbRetrans);
}

int writeDataFrame(Link_t &link, int32_t seq, int clientId, uint8_t command, int n) {
  int len = buildDataFrame(link.cmd, seq, clientId, command, n);
  return writeSerial(link.line, link.cmd, len);
}

int encodeAck(Link_t &link, int32_t seq, uint8_t kind) {
  uint8_t frame[kControlFrameLen];
  buildControlFrame(frame, seq, kind);
  int written = writeSerial(link.line, frame, kControlFrameLen);
  logFrame(settings().logEnabled, kind == KindProbe ? LogLineProbe : LogLineRack, frame);
  // Any control frame sent counts as traffic: the next probe can wait.
  if (link.ready) startTimer(link.probeFd, kProbeIntervalMs);
  return written;
}

int encodeCmd(Link_t &link, int32_t seq, int clientId, uint8_t command, const uint8_t *payload, int n) {
  uint8_t *cmd = link.cmd;
  bool isNew = seq == link.nextTxSeq;
  if (n > 0 && payload != cmd + kFrameHeaderLen) memmove(cmd + kFrameHeaderLen, payload, static_cast<size_t>(n));

  if (isNew) {
    if (ringFree(link.cbRetrans) < static_cast<uint32_t>(n + kRecordMax)) return 0;
    link.nextTxSeq = seqAdd(link.nextTxSeq, 1);
    putRecord(link, command, clientId, cmd + kFrameHeaderLen, n);
  }
  // Outside the window a new frame only waits in the ring.
  if (seqDiff(seq, link.ackTxSeq) > kWindow - 1) return 0;

  int written = writeDataFrame(link, seq, clientId, command, n);
  logFrame(settings().logEnabled, isNew ? LogLineTx : LogLineRet, cmd);
  link.nackTxSeq = seqAdd(seq, 1);
  if (!isTimerActive(link.retransFd)) startTimer(link.retransFd, kRetransMs);
  if (link.ready) startTimer(link.probeFd, kProbeIntervalMs);
  return written;
}

void retransmit(Link_t &link, int32_t fromSeq) {
  uint8_t *cmd = link.cmd;
  uint32_t savedOut = link.cbRetrans.out;
  bool sending = false;
  Record rec;
  for (int32_t s = link.ackTxSeq; s != link.nextTxSeq && s != seqAdd(link.ackTxSeq, kWindow); s = seqAdd(s, 1)) {
    if (getRecordHead(link, rec) == 0) break;
    ringGetBlock(link.cbRetrans, cmd + kFrameHeaderLen, static_cast<uint32_t>(rec.n));
    if (s == fromSeq) sending = true;
    if (sending && encodeCmd(link, s, rec.clientId, rec.command, cmd + kFrameHeaderLen, rec.n) == 0) break;
  }
  link.cbRetrans.out = savedOut;  // the walk only peeks
}

void decodeAck(Link_t &link, const uint8_t *frame, int /*length*/) {
  uint8_t kind = frameHigh(frame[1]);
  uint8_t s = frameSeq(frame[1]);
  if (kind == KindSyncAck) {
    setAlive(link, 0);
    link.ready = 1;
    resetSeq(link);
    encodeAck(link, link.nextRxSeq, KindProbe);
    return;
  }
  if (!link.ready) return;

  // Cumulative: s names the next frame the MCU expects. Frames that were never
  // queued cannot be acknowledged; a number beyond them would push ackTxSeq past
  // nextTxSeq and stall the window for good.
  for (int32_t i = 1; i <= kWindow && static_cast<uint32_t>(i) <= seqDiff(link.nextTxSeq, link.ackTxSeq); ++i) {
    if ((seqAdd(link.ackTxSeq, i) & 0x0F) == s) {
      link.ackTxSeq = seqAdd(link.ackTxSeq, i);
      dropRecords(link, i);
      break;
    }
  }
  setAlive(link, 1);
  restartAliveTimer(link);
  if (link.ackTxSeq != link.nackTxSeq) {
    if (isTimerActive(link.retransFd)) startTimer(link.retransFd, kRetransMs);
    retransmit(link, link.nackTxSeq);
  } else if (link.ackTxSeq == link.nextTxSeq) {
    stopTimer(link.retransFd);
  } else {
    // Everything in flight is through and frames wait in the ring: the window has
    // opened, so they go now rather than at the next retransmission.
    startTimer(link.retransFd, kRetransMs);
    retransmit(link, link.nackTxSeq);
  }
}

void decodeCmd(Link_t &link, const uint8_t *frame, int /*length*/) {
  uint8_t clientId = frameHigh(frame[1]);
  uint8_t s = frameSeq(frame[1]);
  int n = frame[2];
  uint8_t command = frame[3];
  const uint8_t *payload = frame + kFrameHeaderLen;

  if (command == McuHello) {
    setAlive(link, 0);
    link.version = n > 0 ? payload[0] : -1;
    if (link.ready) resetSeq(link);
    encodeAck(link, link.nextRxSeq, KindSyncAck);
    const uint8_t ask = 0x01;
    encodeCmd(link, link.nextTxSeq, 0, McuVersion, &ask, 1);
    return;
  }
  if (!link.ready) return;

  if (s == (link.nextRxSeq & 0x0F)) {
    link.nextRxSeq = seqAdd(link.nextRxSeq, 1);
    encodeAck(link, link.nextRxSeq, KindAck);
    switch (command) {
      case McuVersion:
        link.version = n > 0 ? payload[0] : -1;
        break;
      case McuGpioPulse:
        requestPulse(link);
        break;
      default:
        toClients(link, clientId, frame + 3, n + 1);
        break;
    }
  } else {
    encodeAck(link, link.nextRxSeq, KindAck);  // a repeat or out of order: tell it again
  }
  setAlive(link, 1);
  restartAliveTimer(link);
  if (link.ackTxSeq != link.nackTxSeq && isTimerActive(link.retransFd)) startTimer(link.retransFd, kRetransMs);
}

void setAlive(Link_t &link, uint8_t value) {
  uint8_t now = value != 0;
  if (link.alive == now) return;
  link.alive = now;
  const uint8_t message[uplink::kAliveMessageLen] = {uplink::MsgAlive, link.alive};
  toClients(link, 0, message, sizeof message);
}

int sendHello(Link_t &link) {
  const uint8_t hello = 0x01;
  return encodeCmd(link, link.nextTxSeq, 0, McuHello, &hello, 1);
}

// Makes one read for one stage, so a data frame takes several calls: with 5 payload bytes, reads
// of 1, 3 and 7 bytes if none falls short.
RxResult frameRxStep(FrameRx_t &rx, int fd) {
  int want = 0;
  uint8_t *at = frameRxSpace(rx, want);
  return frameRxTake(rx, readSerial(fd, at, want));
}

void serialStateMachine(Link_t &link) {
  FrameRx_t &rx = link.rx;
  // Stage after stage while each read gets all it asked for: the bytes of a frame
  // that are there already need no trip back to epoll. A short read means the line
  // is empty for now; after a whole frame epoll says whether another one waits.
  // Hunting is bounded so that a flood of noise still lets the loop serve others.
  for (int hunts = 0; hunts < kFrameBufSize;) {
    int want = 0;
    uint8_t *at = frameRxSpace(rx, want);
    const bool hunting = rx.state == RxState::Hunt;
    const int got = readSerial(link.line.fd, at, want);
    switch (frameRxTake(rx, got)) {
      case RxResult::None:
        break;
      case RxResult::Control:
        if (frameHigh(rx.buf[1]) != KindProbe) logFrame(settings().logEnabled, LogLineTack, rx.buf);
        decodeAck(link, rx.buf, kControlFrameLen);
        break;  // an acknowledgement mostly comes with the answer behind it
      case RxResult::Data:
        logFrame(settings().logEnabled, LogLineRx, rx.buf);
        decodeCmd(link, rx.buf, frameLength(rx.buf));
        return;
    }
    if (got < want || want == 0 || !loopHas(link.line.fd)) return;
    if (hunting) ++hunts;
  }
}

bool dropDeadSerial(Link_t &link, uint32_t events) {
  if ((events & (EPOLLHUP | EPOLLERR)) == 0) return false;
  int pending = 0;
  if (ioctl(link.line.fd, FIONREAD, &pending) == 0 && pending > 0) return false;  // read what came first
  loopRemove(link.line.fd);
  Log_Write(0, "Serial line hung up: no longer read\r\n");
  return true;
}

void onSerialEvent(void *ctx, int, uint32_t events) {
  Link_t &link = *static_cast<Link_t *>(ctx);
  serialStateMachine(link);
  dropDeadSerial(link, events);
}

void onProbeTimer(void *ctx, int, uint32_t) {
  Link_t &link = *static_cast<Link_t *>(ctx);
  if (!readTimer(link.probeFd)) return;  // restarted since: no probe is due
  encodeAck(link, link.nextRxSeq, KindProbe);
}

void onRetransTimer(void *ctx, int, uint32_t) {
  Link_t &link = *static_cast<Link_t *>(ctx);
  if (!readTimer(link.retransFd)) return;
  retransmit(link, link.ackTxSeq);
}

void onTimeoutTimer(void *ctx, int, uint32_t) {
  Link_t &link = *static_cast<Link_t *>(ctx);
  if (!readTimer(link.timeoutFd)) return;
  setAlive(link, 0);
}

void onPulseEvent(void *ctx, int, uint32_t) { endPulse(*static_cast<Link_t *>(ctx), true); }

void requestPulse(Link_t &link) {
  if (link.pulse.fd != -1) {
    ++link.pulsesWaiting;
    return;
  }
  startPulse(link);
}

void finishPulse(Link_t &link) {
  if (link.pulse.fd == -1) return;
  pollfd p = {link.pulse.fd, POLLIN, 0};
  poll(&p, 1, -1);  // a quarter of a second and a few shell commands
  endPulse(link, false);
}

int sendToMcu(Link_t &link, int clientId, uint8_t command, const uint8_t *payload, int n) {
  return encodeCmd(link, link.nextTxSeq, clientId, command, payload, n);
}

uint8_t linkAlive(const Link_t &link) { return link.alive; }

int linkSerialFd(const Link_t &link) { return link.line.fd; }
SerialLine_t &linkLine(Link_t &link) { return link.line; }
int32_t linkVersion(const Link_t &link) { return link.version; }
void linkForgetVersion(Link_t &link) { link.version = -1; }

void sendResetFrames(Link_t &link) {
  // One of these numbers is the one the MCU expects next.
  for (int32_t s = link.ackTxSeq; s != seqAdd(link.nextTxSeq, 1) && s != seqAdd(link.ackTxSeq, kResetFramesMax);
       s = seqAdd(s, 1)) {
    uint8_t frame[8] = {kFrameStart, static_cast<uint8_t>(s & 0x0F), 2, McuReset, 0x00, 0x01};
    moveI(frame + 6, getCrc(frame, 6), 2);
    writeSerial(link.line, frame, sizeof frame);
    writeSerialWait(link.line);
  }
}

void linkPause(Link_t &link, EventHandler onSerial, EventHandler onAnswerTimer, void *ctx) {
  loopSetHandler(link.line.fd, onSerial, ctx);
  loopSetHandler(link.timeoutFd, onAnswerTimer, ctx);
  loopSetHandler(link.probeFd, discardTimer, nullptr);
  loopSetHandler(link.retransFd, discardTimer, nullptr);
}

void linkStartAnswerTimer(Link_t &link, int32_t ms) { startTimer(link.timeoutFd, ms); }

void linkRestart(Link_t &link) {
  loopSetHandler(link.line.fd, onSerialEvent, &link);
  loopSetHandler(link.timeoutFd, onTimeoutTimer, &link);
  loopSetHandler(link.probeFd, onProbeTimer, &link);
  loopSetHandler(link.retransFd, onRetransTimer, &link);
  // Only input is discarded: the output side was drained after the last CAN, and
  // flushing it would still drop bytes in flight (on a pseudo-terminal the flush
  // reaches into the other side's buffer), so the bootloader could miss the abort.
  link.ready = 0;
  resetSeq(link);
  tcflush(link.line.fd, TCIFLUSH);
  sendHello(link);
}
