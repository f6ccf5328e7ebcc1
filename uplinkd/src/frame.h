// Link frames on the MCU's UART, as a codec: layout, CRC, the frame builders, the
// frame log lines and the receive state machine that cuts frames out of the bytes
// it is given. It reads no descriptor and arms no timer: the link layer does that.
//
//   data frame     AA  cid<<4|seq  n  command  payload[n]  crc-lo crc-hi
//   control frame  AA  kind<<4|seq  crc-lo crc-hi       (kind 8 ack, 9 sync ack, A probe)
//
// CRC-16/XMODEM over every byte before it. No escaping: the receiver hunts for AA
// only between frames, so a garbled length byte costs that many bytes.
// What the frames mean (sequence rules, liveness) is the link layer's business.
#pragma once

#include <cstdint>

inline constexpr uint8_t kFrameStart = 0xAA;
inline constexpr int kFrameBufSize = 264;     // transmit and receive buffers
inline constexpr int kDataFrameOverhead = 6;  // start, control, length, command, CRC
inline constexpr int kControlFrameLen = 4;
inline constexpr int kFrameHeaderLen = 4;  // start, control, length, command

enum FrameKind : uint8_t {
  KindAck = 0x8,
  KindSyncAck = 0x9,
  KindProbe = 0xA,
};

// Control byte fields.
constexpr uint8_t frameHigh(uint8_t control) { return control >> 4; }
constexpr uint8_t frameSeq(uint8_t control) { return control & 0x0F; }
constexpr bool isControlFrame(uint8_t control) {
  return frameHigh(control) >= KindAck && frameHigh(control) <= KindProbe;
}

// Frame log line labels, in logEnabled bit order.
enum FrameLog : uint8_t { LogLineTx, LogLineTack, LogLineRx, LogLineRack, LogLineRet, LogLineProbe };

// Builds the CRC-16/XMODEM table; needed before any frame is built or checked.
void buildCrcTable();
uint16_t getCrc(const uint8_t *data, int len);
void moveI(uint8_t *dst, uint32_t value, int len);
uint32_t parseI(const uint8_t *src);

// Builds a data frame in out around the payload already at out + 4; returns its length.
int buildDataFrame(uint8_t *out, int32_t seq, int clientId, uint8_t command, int n);
// Builds a control frame in out[4].
void buildControlFrame(uint8_t *out, int32_t seq, uint8_t kind);

// "label" padded to 32 columns, the frame's bytes, CRLF; when bit `line` of mask is set.
void logFrame(uint32_t mask, FrameLog line, const uint8_t *frame);
int printCmd(const uint8_t *frame);

// Receiver: the bytes of one stage at a time, exactly as many as the stage needs,
// so that a reader never takes bytes beyond the frame.
enum class RxState : uint8_t { Hunt, Header, Body, Complete };
struct FrameRx_t {
  RxState state;
  int32_t count;
  uint8_t buf[kFrameBufSize];
};
enum class RxResult : uint8_t { None, Control, Data };

// Where the next bytes go and how many the current stage wants.
uint8_t *frameRxSpace(FrameRx_t &rx, int &want);
// After n bytes were put there. On Control or Data the good frame is in rx.buf
// (its length is frameLength(rx.buf)) until the next bytes; a CRC mismatch yields None.
RxResult frameRxTake(FrameRx_t &rx, int n);
int frameLength(const uint8_t *frame);
