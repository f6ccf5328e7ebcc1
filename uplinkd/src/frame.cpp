/*
 * Builds, checks and prints link frames, and cuts received bytes into frames. A reader alternates
 * two calls: frameRxSpace says where the next bytes go and how many are wanted, then frameRxTake
 * is told how many came, moves the state on and reports a frame once it is whole and its CRC
 * matches. buildCrcTable has to run first, since getCrc reads the table it fills.
 */
#include "frame.h"

#include <array>
#include <cstring>

#include "util/crc.h"
#include "util/log.h"

namespace {

struct FrameLogRow {
  const char *label;
  uint32_t style;
};

// Indexed by FrameLog, which follows the bit order of logEnabled.
constexpr std::array<FrameLogRow, 6> kFrameLogRows = {{
    {"Serial TX", 0x28000002},
    {"Serial TACK", 0x28000002},
    {"Serial RX", 0x28000001},
    {"Serial RACK", 0x28000001},
    {"Serial RET", 0x28000004},
    {"Serial PROBE", 0x20000003},
}};

constexpr uint32_t kStyleControl = LOG_BOLD;
constexpr uint32_t kStyleCrc = LOG_UNDERLINE;

// Filled once at start-up, read-only afterwards.
uint16_t crcTable[256];

}  // namespace

void buildCrcTable() { Crc_Table_Get(kCrc16Xmodem, crcTable); }

uint16_t getCrc(const uint8_t *data, int len) {
  return static_cast<uint16_t>(Crc_Fast(kCrc16Xmodem, data, len, crcTable) & 0xFFFF);
}

// Low byte first: 0x1234 with len 2 is stored as 34 12.
void moveI(uint8_t *dst, uint32_t value, int len) {
  for (int i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t parseI(const uint8_t *src) {
  return static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 | static_cast<uint32_t>(src[2]) << 16 |
         static_cast<uint32_t>(src[3]) << 24;
}

int frameLength(const uint8_t *frame) {
  return isControlFrame(frame[1]) ? kControlFrameLen : frame[2] + kDataFrameOverhead;
}

int buildDataFrame(uint8_t *out, int32_t seq, int clientId, uint8_t command, int n) {
  out[0] = kFrameStart;
  // Client 3 with number 5 gives 35. An id of 8 to 10 here would make isControlFrame take the
  // frame for a control frame.
  out[1] = static_cast<uint8_t>((clientId & 0x0F) << 4 | (seq & 0x0F));
  out[2] = static_cast<uint8_t>(n);
  out[3] = command;
  // The CRC covers the header and the payload, so both must be in place by now.
  moveI(out + kFrameHeaderLen + n, getCrc(out, kFrameHeaderLen + n), 2);
  return n + kDataFrameOverhead;
}

void buildControlFrame(uint8_t *out, int32_t seq, uint8_t kind) {
  out[0] = kFrameStart;
  out[1] = static_cast<uint8_t>(kind << 4 | (seq & 0x0F));
  moveI(out + 2, getCrc(out, 2), 2);
}

int printCmd(const uint8_t *frame) {
  int sum = Log_WriteHex(0, frame, 1);
  sum += Log_WriteHex(kStyleControl, frame + 1, 1);
  if (isControlFrame(frame[1])) return sum + Log_WriteHex(kStyleCrc, frame + 2, 2);
  uint32_t n = frame[2];
  sum += Log_WriteHex(0, frame + 2, 1);
  sum += Log_WriteHex(kStyleControl, frame + 3, 1);
  if (n > 0) sum += Log_WriteHex(0, frame + kFrameHeaderLen, n);
  return sum + Log_WriteHex(kStyleCrc, frame + kFrameHeaderLen + n, 2);
}

void logFrame(uint32_t mask, FrameLog line, const uint8_t *frame) {
  if ((mask & (1u << line)) == 0) return;
  const FrameLogRow &row = kFrameLogRows[line];
  Log_Write(row.style, "%-32s", row.label);
  printCmd(frame);
  Log_Write(0, "\r\n");
}

uint8_t *frameRxSpace(FrameRx_t &rx, int &want) {
  switch (rx.state) {
    case RxState::Hunt:  // one byte at a time until a start byte
      want = 1;
      return rx.buf;
    case RxState::Header:  // start, control, and two more: a whole control frame
      // With the start byte counted, three are wanted; after a short read, only what is still
      // missing.
      want = kFrameHeaderLen - rx.count;
      break;
    case RxState::Body:  // the rest of a data frame, as its length byte says
      // For a length byte of 5 with 4 bytes in, 5 + 6 - 4 = 7 are wanted. The longest frame, 255 +
      // 6 = 261 bytes, fits the buffer.
      want = rx.buf[2] + kDataFrameOverhead - rx.count;
      break;
    case RxState::Complete:
      want = 0;
      break;
  }
  return rx.buf + rx.count;
}

RxResult frameRxTake(FrameRx_t &rx, int n) {
  switch (rx.state) {
    case RxState::Hunt:
      rx.count = 0;
      // buf[0] may still hold the start byte of the previous frame, so it counts only when a byte
      // was really read.
      if (n == 1 && rx.buf[0] == kFrameStart) {
        rx.count = 1;
        rx.state = RxState::Header;
      }
      break;
    case RxState::Header:
      rx.count += n;
      if (rx.count == kFrameHeaderLen) rx.state = isControlFrame(rx.buf[1]) ? RxState::Complete : RxState::Body;
      break;
    case RxState::Body:
      rx.count += n;
      if (rx.count == rx.buf[2] + kDataFrameOverhead) rx.state = RxState::Complete;
      break;
    case RxState::Complete:
      break;
  }
  if (rx.state != RxState::Complete) return RxResult::None;

  // Set before the CRC check, so a good and a bad frame both lead back to hunting. The bytes stay
  // in buf for the caller.
  rx.state = RxState::Hunt;
  rx.count = 0;
  int len = frameLength(rx.buf);
  uint16_t crc = static_cast<uint16_t>(rx.buf[len - 2] | rx.buf[len - 1] << 8);
  if (crc != getCrc(rx.buf, len - 2)) return RxResult::None;  // the sender will repeat it
  return isControlFrame(rx.buf[1]) ? RxResult::Control : RxResult::Data;
}
