/*
 * Translates between upflash and the daemon's messages: it builds the outgoing request, looks a
 * received status byte up in a constant table that also says how to go on, and turns a progress
 * message into a text line. The functions share only that table, so they can be called in any
 * order, and they write only to buffers the caller owns.
 */
#include "flash_messages.h"

#include <uplink/protocol.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Result codes of upflash, seen by the shell as 256 plus the value.
constexpr int32_t kResultHandShake = -1;
constexpr int32_t kResultProbe = -2;
constexpr int32_t kResultNack = -3;
constexpr int32_t kResultTimeout = -4;
constexpr int32_t kResultSignature = -5;
constexpr int32_t kResultSameVersion = -6;
constexpr int32_t kResultCantOpen = -7;
// For example, the shell sees this one as 256 - 8 = 248.
constexpr int32_t kResultAbort = -8;

// A finished update leaves the result of the failed attempts before it
// behind: a later success ends with 0, so its exit status says success.
constexpr std::array<FlashStatus_t, 10> kFlashStatus = {{
    {uplink::FwBegin, "Start.\r", false, 0, FlashNext::Wait},
    {uplink::FwDone, "Done.\r", true, 0, FlashNext::Finish},
    {uplink::FwSameVersion, "Same version.\r", true, kResultSameVersion, FlashNext::Finish},
    {uplink::FwNoImage, "Cant open file.\r", true, kResultCantOpen, FlashNext::Finish},
    {uplink::FwAborted, "Abort.\r", true, kResultAbort, FlashNext::Finish},
    {uplink::FwNoHandshake, "Hand Shake fail.\r", true, kResultHandShake, FlashNext::CountDown},
    {uplink::FwNoProbe, "Xmodem Probe fail.\r", true, kResultProbe, FlashNext::CountDown},
    {uplink::FwTooManyNaks, "Xmodem 10 NACK.\r", true, kResultNack, FlashNext::CountDown},
    {uplink::FwTimeout, "Xmodem timeout.\r", true, kResultTimeout, FlashNext::CountDown},
    {uplink::FwEotRefused, "Signature Fail.\r", true, kResultSignature, FlashNext::CountDown},
}};
static_assert(kFlashStatus.size() == 10);

// Shifting byte by byte works for any host byte order and alignment: 10 27 00 00 gives 10000. The
// casts come first so that a high top byte is not shifted into an int's sign bit.
uint32_t readLe32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// The row returned belongs to the static table: it stays valid and must not be freed.
const FlashStatus_t *findFlashStatus(uint8_t status) {
  for (const FlashStatus_t &row : kFlashStatus) {
    if (row.status == status) {
      return &row;
    }
  }
  return nullptr;
}

size_t buildFlashRequest(uint8_t *request, int32_t version, int32_t retry, const char *otaPath) {
  size_t pathLen = strlen(otaPath);
  // Checked before the first write, so a refused path leaves request untouched. The longest path,
  // 252 bytes, fills all 256.
  if (pathLen > kFlashPathMax) {
    return 0;
  }
  request[0] = uplink::MsgFirmware;
  request[1] = static_cast<uint8_t>(version & 0xFF);
  request[2] = static_cast<uint8_t>(retry & 0xFF);
  memcpy(request + kFlashRequestHead, otaPath, pathLen + 1);
  return kFlashRequestHead + pathLen + 1;
}

// The caller must have checked the length, as bytes 1 to 8 are read unconditionally.
size_t formatProgress(char *line, const uint8_t *message) {
  uint32_t offset = readLe32(message + 1);
  uint32_t total = readLe32(message + 5);
  float percent = 100.0f;
  if (total != 0) {
    // Multiplying as float avoids the 32-bit wrap that offset * 100 would have above 42949672.
    // Offset 2500 of 10000 gives 25.00.
    percent = static_cast<float>(offset) * 100.0f / static_cast<float>(total);
  }
  int out = snprintf(line, kProgressLineSize, "%.2f %% ...\r\n", static_cast<double>(percent));
  return static_cast<size_t>(out);
}
