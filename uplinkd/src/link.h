// Link layer to the MCU on top of the frames: a window of three sequence-numbered
// data frames with cumulative acknowledgements, retransmission every 50 ms, a
// probe after 200 ms of transmit silence, a liveness verdict after 500 ms without
// anything good, the synchronisation that (re)starts both sides' numbers, and the
// MCU commands the daemon consumes itself (hello, version, GPIO pulse).
//
// Sequence counters run free and are compared as whole numbers; only their low
// four bits travel. Every new data frame is queued in cbRetrans first and leaves
// when the window allows.
#pragma once

#include <cstdint>

#include "ring.h"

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

extern uint8_t ready;
extern uint8_t alive;
extern int32_t nextTxSeq;
extern int32_t ackTxSeq;
extern int32_t nackTxSeq;
extern int32_t nextRxSeq;
extern int32_t version;
extern Ring_t cbRetrans;

// Sequence counters to 0 and the ring emptied.
void resetSeq();

// seq == nextTxSeq queues a new frame; an older seq resends a queued one whose
// payload is already at cmd + 4. Returns n + 6 when written, else 0 (refused by a
// full ring, held back by the window, or not taken by the UART).
int encodeCmd(int32_t seq, int clientId, uint8_t command, const uint8_t *payload, int n);
void retransmit(int32_t fromSeq);
void decodeAck(const uint8_t *frame, int length);
void decodeCmd(const uint8_t *frame, int length);
void setAlive(uint8_t value);

// The MCU's GPIO pulse request: the pulse runs in a child (one at a time, in the
// order asked), and its answering frame goes out when the child has ended.
void requestPulse();
// For pulseFd at its end: reaps the child; answer sends the answering frame and
// starts a waiting pulse, else waiting pulses are forgotten.
void onPulseDone(bool answer);
// Waits for a running pulse to end, without an answer: the update takes the line.
void finishPulse();

// The daemon's hello: command 00, payload 01, client 0, through encodeCmd.
int sendHello();

// Timer expiries from the event loop.
void onProbeTimer();
void onRetransTimer();
void onTimeoutTimer();
