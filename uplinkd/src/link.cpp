#include "link.h"

#include <cstring>
#include <poll.h>

#include "clients.h"
#include "eventloop.h"
#include "frame.h"
#include "gpio.h"
#include "uplink/protocol.h"

uint8_t ready = 0;
uint8_t alive = 0;
int32_t nextTxSeq = 0;
int32_t ackTxSeq = 0;
int32_t nackTxSeq = 0;
int32_t nextRxSeq = 0;
int32_t version = -1;

namespace {

uint8_t retransStore[kRetransRingSize];
static_assert((kRetransRingSize & (kRetransRingSize - 1)) == 0, "ring size must be a power of two");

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
  ringPut(cbRetrans, command);
  if (n < kLongRecordMin) {
    ringPut(cbRetrans, static_cast<uint8_t>(n << 4 | (clientId & 0x0F)));
  } else {
    ringPut(cbRetrans, static_cast<uint8_t>(kLongRecord << 4 | (clientId & 0x0F)));
    ringPut(cbRetrans, static_cast<uint8_t>(n));
  }
  ringPutBlock(cbRetrans, payload, static_cast<uint32_t>(n));
}

// Reads the next record's head; 0 when the ring holds no whole record.
int getRecordHead(Record &rec) {
  uint8_t header = 0, len = 0;
  if (ringGet(cbRetrans, &rec.command) == 0 || ringGet(cbRetrans, &header) == 0) return 0;
  rec.clientId = header & 0x0F;
  if ((header >> 4) == kLongRecord) {
    if (ringGet(cbRetrans, &len) == 0) return 0;
    rec.n = len;
  } else {
    rec.n = header >> 4;
  }
  return ringUsed(cbRetrans) >= static_cast<uint32_t>(rec.n) ? 1 : 0;
}

void dropRecords(int count) {
  Record rec;
  for (int i = 0; i < count && getRecordHead(rec) != 0; ++i) ringSkip(cbRetrans, static_cast<uint32_t>(rec.n));
}

void restartAliveTimer() { startTimer(timeoutFd, kAliveTimeoutMs); }

// Pulses asked for while one runs; each starts when the one before has ended, so
// the commands never interleave.
int pulsesWaiting = 0;

void startPulse() {
  for (;;) {
    int fd = gpioPulseStart();
    if (fd >= 0 && addEvent(epollFd, fd, EPOLLIN) == 0) {
      pulseFd = fd;
      return;
    }
    if (fd >= 0) {  // cannot be waited on: wait here, as before
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, -1);
      gpioPulseEnd(fd);
    }
    encodeCmd(nextTxSeq, 0, McuGpioPulse, nullptr, 0);
    if (pulsesWaiting == 0) return;
    --pulsesWaiting;
  }
}

}  // namespace

constinit Ring_t cbRetrans = {retransStore, kRetransRingSize, kRetransRingSize - 1, 0, 0, 0, 0, 0, 0};

void resetSeq() {
  ackTxSeq = 0;
  nackTxSeq = 0;
  nextTxSeq = 0;
  nextRxSeq = 0;
  ringReset(cbRetrans);
}

int encodeCmd(int32_t seq, int clientId, uint8_t command, const uint8_t *payload, int n) {
  bool isNew = seq == nextTxSeq;
  if (n > 0 && payload != cmd + kFrameHeaderLen) memmove(cmd + kFrameHeaderLen, payload, static_cast<size_t>(n));

  if (isNew) {
    if (ringFree(cbRetrans) < static_cast<uint32_t>(n + kRecordMax)) return 0;
    nextTxSeq = seqAdd(nextTxSeq, 1);
    putRecord(command, clientId, cmd + kFrameHeaderLen, n);
  }
  // Outside the window a new frame only waits in the ring.
  if (seqDiff(seq, ackTxSeq) > kWindow - 1) return 0;

  int written = writeDataFrame(seq, clientId, command, n);
  logFrame(isNew ? LogLineTx : LogLineRet, cmd);
  nackTxSeq = seqAdd(seq, 1);
  if (!isTimerActive(retransFd)) startTimer(retransFd, kRetransMs);
  if (ready) startTimer(probeFd, kProbeIntervalMs);
  return written;
}

void retransmit(int32_t fromSeq) {
  uint32_t savedOut = cbRetrans.out;
  bool sending = false;
  Record rec;
  for (int32_t s = ackTxSeq; s != nextTxSeq && s != seqAdd(ackTxSeq, kWindow); s = seqAdd(s, 1)) {
    if (getRecordHead(rec) == 0) break;
    ringGetBlock(cbRetrans, cmd + kFrameHeaderLen, static_cast<uint32_t>(rec.n));
    if (s == fromSeq) sending = true;
    if (sending && encodeCmd(s, rec.clientId, rec.command, cmd + kFrameHeaderLen, rec.n) == 0) break;
  }
  cbRetrans.out = savedOut;  // the walk only peeks
}

void decodeAck(const uint8_t *frame, int /*length*/) {
  uint8_t kind = frameHigh(frame[1]);
  uint8_t s = frameSeq(frame[1]);
  if (kind == KindSyncAck) {
    setAlive(0);
    ready = 1;
    resetSeq();
    encodeAck(nextRxSeq, KindProbe);
    return;
  }
  if (!ready) return;

  // Cumulative: s names the next frame the MCU expects. Frames that were never
  // queued cannot be acknowledged; a number beyond them would push ackTxSeq past
  // nextTxSeq and stall the window for good.
  for (int32_t i = 1; i <= kWindow && static_cast<uint32_t>(i) <= seqDiff(nextTxSeq, ackTxSeq); ++i) {
    if ((seqAdd(ackTxSeq, i) & 0x0F) == s) {
      ackTxSeq = seqAdd(ackTxSeq, i);
      dropRecords(i);
      break;
    }
  }
  setAlive(1);
  restartAliveTimer();
  if (ackTxSeq != nackTxSeq) {
    if (isTimerActive(retransFd)) startTimer(retransFd, kRetransMs);
    retransmit(nackTxSeq);
  } else if (ackTxSeq == nextTxSeq) {
    stopTimer(retransFd);
  } else {
    // Everything in flight is through and frames wait in the ring: the window has
    // opened, so they go now rather than at the next retransmission.
    startTimer(retransFd, kRetransMs);
    retransmit(nackTxSeq);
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
    version = n > 0 ? payload[0] : -1;
    if (ready) resetSeq();
    encodeAck(nextRxSeq, KindSyncAck);
    const uint8_t ask = 0x01;
    encodeCmd(nextTxSeq, 0, McuVersion, &ask, 1);
    return;
  }
  if (!ready) return;

  if (s == (nextRxSeq & 0x0F)) {
    nextRxSeq = seqAdd(nextRxSeq, 1);
    encodeAck(nextRxSeq, KindAck);
    switch (command) {
      case McuVersion:
        version = n > 0 ? payload[0] : -1;
        break;
      case McuGpioPulse:
        requestPulse();
        break;
      default:
        sendClient(clientId, frame + 3, n + 1);
        break;
    }
  } else {
    encodeAck(nextRxSeq, KindAck);  // a repeat or out of order: tell it again
  }
  setAlive(1);
  restartAliveTimer();
  if (ackTxSeq != nackTxSeq && isTimerActive(retransFd)) startTimer(retransFd, kRetransMs);
}

void requestPulse() {
  if (pulseFd != -1) {
    ++pulsesWaiting;
    return;
  }
  startPulse();
}

void onPulseDone(bool answer) {
  if (pulseFd == -1) return;
  removeEvent(epollFd, pulseFd, EPOLLIN);
  gpioPulseEnd(pulseFd);
  pulseFd = -1;
  if (!answer) {
    pulsesWaiting = 0;
    return;
  }
  encodeCmd(nextTxSeq, 0, McuGpioPulse, nullptr, 0);
  if (pulsesWaiting > 0) {
    --pulsesWaiting;
    startPulse();
  }
}

void finishPulse() {
  if (pulseFd == -1) return;
  pollfd p = {pulseFd, POLLIN, 0};
  poll(&p, 1, -1);  // a quarter of a second and a few shell commands
  onPulseDone(false);
}

void setAlive(uint8_t value) {
  uint8_t now = value != 0;
  if (alive == now) return;
  alive = now;
  const uint8_t message[uplink::kAliveMessageLen] = {uplink::MsgAlive, alive};
  sendClient(0, message, sizeof message);
}

int sendHello() {
  const uint8_t hello = 0x01;
  return encodeCmd(nextTxSeq, 0, McuHello, &hello, 1);
}

void onProbeTimer() {
  readTimer(probeFd);
  encodeAck(nextRxSeq, KindProbe);
}

void onRetransTimer() {
  readTimer(retransFd);
  retransmit(ackTxSeq);
}

void onTimeoutTimer() {
  readTimer(timeoutFd);
  setAlive(0);
}
