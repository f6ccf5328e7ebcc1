// Link layer to the MCU on top of the frames: a window of three sequence-numbered
// data frames with cumulative acknowledgements, retransmission every 50 ms, a
// probe after 200 ms of transmit silence, a liveness verdict after 500 ms without
// anything good, the synchronisation that (re)starts both sides' numbers, and the
// MCU commands the daemon consumes itself (hello, version, GPIO pulse).
//
// Sequence counters run free and are compared as whole numbers; only their low
// four bits travel. Every new data frame is queued in cbRetrans first and leaves
// when the window allows.
//
// This module owns the link's state (Link_t): the line and its timers, counters,
// ring, receiver and transmit buffer, the GPIO pulse child. It knows nothing of clients: frames for
// them and the liveness reports go up through the delivery call the clients
// module gives it. A firmware update borrows the line through linkPause and gives
// it back with linkRestart.
#pragma once

#include <cstdint>

#include "eventloop.h"
#include "frame.h"
#include "gpio.h"
#include "ring.h"
#include "serial.h"

inline constexpr uint32_t kRetransRingSize = 32768;
inline constexpr int kWindow = 3;
inline constexpr int32_t kRetransMs = 50;
inline constexpr int32_t kProbeIntervalMs = 200;
inline constexpr int32_t kAliveTimeoutMs = 500;

// MCU commands the daemon sends or consumes.
enum McuCommand : uint8_t {
  McuHello = 0x00,
  McuGpioPulse = 0x04,
  McuVersion = 0x06,
  McuReset = 0x24,
};

// Counter arithmetic that wraps at 32 bits instead of overflowing.
inline int32_t seqAdd(int32_t seq, int32_t k) {
  return static_cast<int32_t>(static_cast<uint32_t>(seq) + static_cast<uint32_t>(k));
}
inline uint32_t seqDiff(int32_t later, int32_t earlier) {
  return static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier);
}

// One message to client id (0: every client); ctx is the one given with it.
using ClientDelivery = void (*)(void *ctx, int id, const uint8_t *msg, int len);

struct Link_t {
  SerialLine_t line;  // the MCU's UART
  int probeFd;        // link probe timer
  int retransFd;      // retransmission timer
  int timeoutFd;      // MCU liveness timer; also the update's answer timer
  GpioPulse_t pulse;  // a running GPIO pulse child (its descriptor reads end of file at its end)
  int pulsesWaiting;  // pulses asked for while one runs
  uint8_t ready;
  uint8_t alive;
  int32_t nextTxSeq;
  int32_t ackTxSeq;
  int32_t nackTxSeq;
  int32_t nextRxSeq;
  int32_t version;
  Ring_t cbRetrans;
  FrameRx_t rx;
  // Transmit buffer of the data frame writer and retransmission; a payload to
  // send lives at cmd + kFrameHeaderLen.
  uint8_t cmd[kFrameBufSize];
  ClientDelivery toClients;
  void *clientsCtx;
  uint8_t retransStore[kRetransRingSize];  // cbRetrans's bytes
};

// Every function below takes the link it works on; the handlers get it as their
// context. The state lives where the caller keeps it (the daemon's main, or a
// test), so two links in one process share nothing.

// The line and timers the link runs on (descriptors opened and checked by the
// caller); the state starts as after power-up, the write budget from the
// settings. The delivery call is kept.
void linkAttach(Link_t &link, int serialFd, int probeFd, int retransFd, int timeoutFd);
void linkSetDelivery(Link_t &link, ClientDelivery toClients, void *ctx);

// Event handlers for the loop; ctx is the Link_t.
void onSerialEvent(void *ctx, int fd, uint32_t events);
void onProbeTimer(void *ctx, int fd, uint32_t events);
void onRetransTimer(void *ctx, int fd, uint32_t events);
void onTimeoutTimer(void *ctx, int fd, uint32_t events);
void onPulseEvent(void *ctx, int fd, uint32_t events);

// Sequence counters to 0 and the ring emptied.
void resetSeq(Link_t &link);

// seq == nextTxSeq queues a new frame; an older seq resends a queued one whose
// payload is already at cmd + 4. Returns n + 6 when written, else 0 (refused by a
// full ring, held back by the window, or not taken by the UART).
int encodeCmd(Link_t &link, int32_t seq, int clientId, uint8_t command, const uint8_t *payload, int n);
void retransmit(Link_t &link, int32_t fromSeq);
void decodeAck(Link_t &link, const uint8_t *frame, int length);
void decodeCmd(Link_t &link, const uint8_t *frame, int length);
void setAlive(Link_t &link, uint8_t value);
// Writes the data frame around the payload at cmd + 4; n + 6 or 0.
int writeDataFrame(Link_t &link, int32_t seq, int clientId, uint8_t command, int n);
// Builds, writes and logs a control frame; postpones the next probe while the link
// is ready. Returns 4 or 0.
int encodeAck(Link_t &link, int32_t seq, uint8_t kind);
// The daemon's hello: command 00, payload 01, client 0, through encodeCmd.
int sendHello(Link_t &link);
// A client's command for the MCU, queued as a new frame (encodeCmd with nextTxSeq).
int sendToMcu(Link_t &link, int clientId, uint8_t command, const uint8_t *payload, int n);
uint8_t linkAlive(const Link_t &link);

// One receiver step on fd: reads exactly the bytes the current stage wants.
RxResult frameRxStep(FrameRx_t &rx, int fd);
// The link's receiver on its line: hands good frames to decodeAck / decodeCmd.
void serialStateMachine(Link_t &link);
// A line that reports hang-up or error (a pseudo-terminal whose other side has
// closed, a USB adapter pulled) stays readable forever with nothing to read. This
// takes it out of the loop, once, so the loop does not spin; true when events said so.
bool dropDeadSerial(Link_t &link, uint32_t events);

// The MCU's GPIO pulse request: the pulse runs in a child (one at a time, in the
// order asked), and its answering frame goes out when the child has ended.
void requestPulse(Link_t &link);
// Waits for a running pulse to end, without an answer; waiting pulses are forgotten.
void finishPulse(Link_t &link);

// For the firmware update: the line's descriptor to read, and the line to write
// (through it, writes keep the link's output bound).
int linkSerialFd(const Link_t &link);
SerialLine_t &linkLine(Link_t &link);
int32_t linkVersion(const Link_t &link);
// A block went into the MCU: the version it reported is no longer what runs.
void linkForgetVersion(Link_t &link);
// The reset command 24 00 01 once under each number the MCU may expect next.
void sendResetFrames(Link_t &link);
// Hands the line's bytes and the answer timer's expiries to the given handlers,
// with ctx as their context; the link's own timers are discarded meanwhile.
void linkPause(Link_t &link, EventHandler onSerial, EventHandler onAnswerTimer, void *ctx);
void linkStartAnswerTimer(Link_t &link, int32_t ms);
// The link starts from scratch (the MCU runs new firmware, or a bootloader):
// own handlers back, not ready, numbers reset, input flushed, a hello.
void linkRestart(Link_t &link);
