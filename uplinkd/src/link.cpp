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

uint8_t retransStore[kRetransRingSize];
static_assert((kRetransRingSize & (kRetransRingSize - 1)) == 0, "ring size must be a power of two");

constinit Link_t theLink = {
    -1, -1, -1,     -1, -1, 0,  0,
    0,  0,  0,      0,  0,  -1, {retransStore, kRetransRingSize, kRetransRingSize - 1, 0, 0, 0, 0, 0, 0},
    {}, {}, nullptr};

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

void putRecord(uint8_t command, int clientId, const uint8_t *payload, int n) {
  Ring_t &ring = theLink.cbRetrans;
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
int getRecordHead(Record &rec) {
  Ring_t &ring = theLink.cbRetrans;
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

void dropRecords(int count) {
  Record rec;
  for (int i = 0; i < count && getRecordHead(rec) != 0; ++i) ringSkip(theLink.cbRetrans, static_cast<uint32_t>(rec.n));
}

void restartAliveTimer() { startTimer(theLink.timeoutFd, kAliveTimeoutMs); }

void toClients(int id, const uint8_t *msg, int len) {
  if (theLink.toClients != nullptr) theLink.toClients(id, msg, len);
}

// A running pulse's end: reaps the child; answer sends the answering frame and
// starts a waiting pulse, else waiting pulses are forgotten.
void endPulse(bool answer);

void startPulse() {
  for (;;) {
    int fd = gpioPulseStart();
    if (fd >= 0 && loopAdd(fd, EPOLLIN, onPulseEvent) == 0) {
      theLink.pulseFd = fd;
      return;
    }
    if (fd >= 0) {  // cannot be waited on: wait here, as before
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, -1);
      gpioPulseEnd(fd);
    }
    encodeCmd(theLink.nextTxSeq, 0, McuGpioPulse, nullptr, 0);
    if (theLink.pulsesWaiting == 0) return;
    --theLink.pulsesWaiting;
  }
}

void endPulse(bool answer) {
  if (theLink.pulseFd == -1) return;
  loopRemove(theLink.pulseFd);
  gpioPulseEnd(theLink.pulseFd);
  theLink.pulseFd = -1;
  if (!answer) {
    theLink.pulsesWaiting = 0;
    return;
  }
  encodeCmd(theLink.nextTxSeq, 0, McuGpioPulse, nullptr, 0);
  if (theLink.pulsesWaiting > 0) {
    --theLink.pulsesWaiting;
    startPulse();
  }
}

void discardTimer(int fd, uint32_t) { readTimer(fd); }

}  // namespace

Link_t &linkState() { return theLink; }

void linkAttach(int serialFd, int probeFd, int retransFd, int timeoutFd) {
  theLink.serialFd = serialFd;
  theLink.probeFd = probeFd;
  theLink.retransFd = retransFd;
  theLink.timeoutFd = timeoutFd;
  theLink.pulseFd = -1;
  theLink.pulsesWaiting = 0;
  theLink.ready = 0;
  theLink.alive = 0;
  theLink.version = -1;
  theLink.rx = FrameRx_t{};
  resetSeq();
}

void linkSetDelivery(ClientDelivery deliver) { theLink.toClients = deliver; }

void resetSeq() {
  theLink.ackTxSeq = 0;
  theLink.nackTxSeq = 0;
  theLink.nextTxSeq = 0;
  theLink.nextRxSeq = 0;
  ringReset(theLink.cbRetrans);
}

int writeDataFrame(int32_t seq, int clientId, uint8_t command, int n) {
  int len = buildDataFrame(theLink.cmd, seq, clientId, command, n);
  return writeSerial(theLink.serialFd, theLink.cmd, len);
}

int encodeAck(int32_t seq, uint8_t kind) {
  uint8_t frame[kControlFrameLen];
  buildControlFrame(frame, seq, kind);
  int written = writeSerial(theLink.serialFd, frame, kControlFrameLen);
  logFrame(settings().logEnabled, kind == KindProbe ? LogLineProbe : LogLineRack, frame);
  // Any control frame sent counts as traffic: the next probe can wait.
  if (theLink.ready) startTimer(theLink.probeFd, kProbeIntervalMs);
  return written;
}

int encodeCmd(int32_t seq, int clientId, uint8_t command, const uint8_t *payload, int n) {
  uint8_t *cmd = theLink.cmd;
  bool isNew = seq == theLink.nextTxSeq;
  if (n > 0 && payload != cmd + kFrameHeaderLen) memmove(cmd + kFrameHeaderLen, payload, static_cast<size_t>(n));

  if (isNew) {
    if (ringFree(theLink.cbRetrans) < static_cast<uint32_t>(n + kRecordMax)) return 0;
    theLink.nextTxSeq = seqAdd(theLink.nextTxSeq, 1);
    putRecord(command, clientId, cmd + kFrameHeaderLen, n);
  }
  // Outside the window a new frame only waits in the ring.
  if (seqDiff(seq, theLink.ackTxSeq) > kWindow - 1) return 0;

  int written = writeDataFrame(seq, clientId, command, n);
  logFrame(settings().logEnabled, isNew ? LogLineTx : LogLineRet, cmd);
  theLink.nackTxSeq = seqAdd(seq, 1);
  if (!isTimerActive(theLink.retransFd)) startTimer(theLink.retransFd, kRetransMs);
  if (theLink.ready) startTimer(theLink.probeFd, kProbeIntervalMs);
  return written;
}

void retransmit(int32_t fromSeq) {
  uint8_t *cmd = theLink.cmd;
  uint32_t savedOut = theLink.cbRetrans.out;
  bool sending = false;
  Record rec;
  for (int32_t s = theLink.ackTxSeq; s != theLink.nextTxSeq && s != seqAdd(theLink.ackTxSeq, kWindow);
       s = seqAdd(s, 1)) {
    if (getRecordHead(rec) == 0) break;
    ringGetBlock(theLink.cbRetrans, cmd + kFrameHeaderLen, static_cast<uint32_t>(rec.n));
    if (s == fromSeq) sending = true;
    if (sending && encodeCmd(s, rec.clientId, rec.command, cmd + kFrameHeaderLen, rec.n) == 0) break;
  }
  theLink.cbRetrans.out = savedOut;  // the walk only peeks
}

void decodeAck(const uint8_t *frame, int /*length*/) {
  uint8_t kind = frameHigh(frame[1]);
  uint8_t s = frameSeq(frame[1]);
  if (kind == KindSyncAck) {
    setAlive(0);
    theLink.ready = 1;
    resetSeq();
    encodeAck(theLink.nextRxSeq, KindProbe);
    return;
  }
  if (!theLink.ready) return;

  // Cumulative: s names the next frame the MCU expects. Frames that were never
  // queued cannot be acknowledged; a number beyond them would push ackTxSeq past
  // nextTxSeq and stall the window for good.
  for (int32_t i = 1; i <= kWindow && static_cast<uint32_t>(i) <= seqDiff(theLink.nextTxSeq, theLink.ackTxSeq); ++i) {
    if ((seqAdd(theLink.ackTxSeq, i) & 0x0F) == s) {
      theLink.ackTxSeq = seqAdd(theLink.ackTxSeq, i);
      dropRecords(i);
      break;
    }
  }
  setAlive(1);
  restartAliveTimer();
  if (theLink.ackTxSeq != theLink.nackTxSeq) {
    if (isTimerActive(theLink.retransFd)) startTimer(theLink.retransFd, kRetransMs);
    retransmit(theLink.nackTxSeq);
  } else if (theLink.ackTxSeq == theLink.nextTxSeq) {
    stopTimer(theLink.retransFd);
  } else {
    // Everything in flight is through and frames wait in the ring: the window has
    // opened, so they go now rather than at the next retransmission.
    startTimer(theLink.retransFd, kRetransMs);
    retransmit(theLink.nackTxSeq);
  }
}

void decodeCmd(const uint8_t *frame, int /*length*/) {
  uint8_t clientId = frameHigh(frame[1]);
  uint8_t s = frameSeq(frame[1]);
  int n = frame[2];
  uint8_t command = frame[3];
  const uint8_t *payload = frame + kFrameHeaderLen;

  if (command == McuHello) {
    setAlive(0);
    theLink.version = n > 0 ? payload[0] : -1;
    if (theLink.ready) resetSeq();
    encodeAck(theLink.nextRxSeq, KindSyncAck);
    const uint8_t ask = 0x01;
    encodeCmd(theLink.nextTxSeq, 0, McuVersion, &ask, 1);
    return;
  }
  if (!theLink.ready) return;

  if (s == (theLink.nextRxSeq & 0x0F)) {
    theLink.nextRxSeq = seqAdd(theLink.nextRxSeq, 1);
    encodeAck(theLink.nextRxSeq, KindAck);
    switch (command) {
      case McuVersion:
        theLink.version = n > 0 ? payload[0] : -1;
        break;
      case McuGpioPulse:
        requestPulse();
        break;
      default:
        toClients(clientId, frame + 3, n + 1);
        break;
    }
  } else {
    encodeAck(theLink.nextRxSeq, KindAck);  // a repeat or out of order: tell it again
  }
  setAlive(1);
  restartAliveTimer();
  if (theLink.ackTxSeq != theLink.nackTxSeq && isTimerActive(theLink.retransFd))
    startTimer(theLink.retransFd, kRetransMs);
}

void setAlive(uint8_t value) {
  uint8_t now = value != 0;
  if (theLink.alive == now) return;
  theLink.alive = now;
  const uint8_t message[uplink::kAliveMessageLen] = {uplink::MsgAlive, theLink.alive};
  toClients(0, message, sizeof message);
}

int sendHello() {
  const uint8_t hello = 0x01;
  return encodeCmd(theLink.nextTxSeq, 0, McuHello, &hello, 1);
}

RxResult frameRxStep(FrameRx_t &rx, int fd) {
  int want = 0;
  uint8_t *at = frameRxSpace(rx, want);
  return frameRxTake(rx, readSerial(fd, at, want));
}

void serialStateMachine() {
  FrameRx_t &rx = theLink.rx;
  // Stage after stage while each read gets all it asked for: the bytes of a frame
  // that are there already need no trip back to epoll. A short read means the line
  // is empty for now; after a whole frame epoll says whether another one waits.
  // Hunting is bounded so that a flood of noise still lets the loop serve others.
  for (int hunts = 0; hunts < kFrameBufSize;) {
    int want = 0;
    uint8_t *at = frameRxSpace(rx, want);
    const bool hunting = rx.state == RxState::Hunt;
    const int got = readSerial(theLink.serialFd, at, want);
    switch (frameRxTake(rx, got)) {
      case RxResult::None:
        break;
      case RxResult::Control:
        if (frameHigh(rx.buf[1]) != KindProbe) logFrame(settings().logEnabled, LogLineTack, rx.buf);
        decodeAck(rx.buf, kControlFrameLen);
        break;  // an acknowledgement mostly comes with the answer behind it
      case RxResult::Data:
        logFrame(settings().logEnabled, LogLineRx, rx.buf);
        decodeCmd(rx.buf, frameLength(rx.buf));
        return;
    }
    if (got < want || want == 0 || !loopHas(theLink.serialFd)) return;
    if (hunting) ++hunts;
  }
}

bool dropDeadSerial(uint32_t events) {
  if ((events & (EPOLLHUP | EPOLLERR)) == 0) return false;
  int pending = 0;
  if (ioctl(theLink.serialFd, FIONREAD, &pending) == 0 && pending > 0) return false;  // read what came first
  loopRemove(theLink.serialFd);
  Log_Write(0, "Serial line hung up: no longer read\r\n");
  return true;
}

void onSerialEvent(int, uint32_t events) {
  serialStateMachine();
  dropDeadSerial(events);
}

void onProbeTimer(int, uint32_t) {
  if (!readTimer(theLink.probeFd)) return;  // restarted since: no probe is due
  encodeAck(theLink.nextRxSeq, KindProbe);
}

void onRetransTimer(int, uint32_t) {
  if (!readTimer(theLink.retransFd)) return;
  retransmit(theLink.ackTxSeq);
}

void onTimeoutTimer(int, uint32_t) {
  if (!readTimer(theLink.timeoutFd)) return;
  setAlive(0);
}

void onPulseEvent(int, uint32_t) { endPulse(true); }

void requestPulse() {
  if (theLink.pulseFd != -1) {
    ++theLink.pulsesWaiting;
    return;
  }
  startPulse();
}

void finishPulse() {
  if (theLink.pulseFd == -1) return;
  pollfd p = {theLink.pulseFd, POLLIN, 0};
  poll(&p, 1, -1);  // a quarter of a second and a few shell commands
  endPulse(false);
}

int sendToMcu(int clientId, uint8_t command, const uint8_t *payload, int n) {
  return encodeCmd(theLink.nextTxSeq, clientId, command, payload, n);
}

uint8_t linkAlive() { return theLink.alive; }

int linkSerialFd() { return theLink.serialFd; }
int32_t linkVersion() { return theLink.version; }
void linkForgetVersion() { theLink.version = -1; }

void sendResetFrames() {
  // One of these numbers is the one the MCU expects next.
  for (int32_t s = theLink.ackTxSeq;
       s != seqAdd(theLink.nextTxSeq, 1) && s != seqAdd(theLink.ackTxSeq, kResetFramesMax); s = seqAdd(s, 1)) {
    uint8_t frame[8] = {kFrameStart, static_cast<uint8_t>(s & 0x0F), 2, McuReset, 0x00, 0x01};
    moveI(frame + 6, getCrc(frame, 6), 2);
    writeSerial(theLink.serialFd, frame, sizeof frame);
    writeSerialWait(theLink.serialFd);
  }
}

void linkPause(EventHandler onSerial, EventHandler onAnswerTimer) {
  loopSetHandler(theLink.serialFd, onSerial);
  loopSetHandler(theLink.timeoutFd, onAnswerTimer);
  loopSetHandler(theLink.probeFd, discardTimer);
  loopSetHandler(theLink.retransFd, discardTimer);
}

void linkStartAnswerTimer(int32_t ms) { startTimer(theLink.timeoutFd, ms); }

void linkRestart() {
  loopSetHandler(theLink.serialFd, onSerialEvent);
  loopSetHandler(theLink.timeoutFd, onTimeoutTimer);
  loopSetHandler(theLink.probeFd, onProbeTimer);
  loopSetHandler(theLink.retransFd, onRetransTimer);
  // Only input is discarded: the output side was drained after the last CAN, and
  // flushing it would still drop bytes in flight (on a pseudo-terminal the flush
  // reaches into the other side's buffer), so the bootloader could miss the abort.
  theLink.ready = 0;
  resetSeq();
  tcflush(theLink.serialFd, TCIFLUSH);
  sendHello();
}
