// Client protocol of uplinkd: the messages that local programs exchange with the
// daemon over its UNIX-domain sequenced-packet socket or its TCP socket.
//
// One message per packet (over TCP: whatever one receive returns), at most
// kMessageMax bytes, byte 0 the message type. Types other than the four below are
// MCU command codes: the daemon sends them to the MCU as a data frame stamped with
// the sender's client id, and the MCU's reply frames come back as command code
// followed by payload. Multi-byte integers are little-endian.
//
// Shared by the daemon and by the command-line clients; keep it free of anything
// but constants.
#pragma once

#include <cstdint>

namespace uplink {

// Largest message in either direction; the daemon reads one per receive.
inline constexpr int kMessageMax = 256;
// Largest MCU payload behind the command byte (the frame's length byte).
inline constexpr int kPayloadMax = 255;

// Message types the daemon answers itself; they never reach the MCU.
enum MessageType : uint8_t {
  MsgAlive = 0x00,       // 00            -> 00 alive(0/1); also broadcast on change
  MsgClientId = 0x01,    // 01            -> 01 id
  MsgFirmware = 0x03,    // 03 ver tries path... 00 -> status and progress messages
  MsgLogControl = 0x05,  // 05 clog stamps guard0 guard1 mask, no answer
};

// Lengths of the daemon's own answers.
inline constexpr int kAliveMessageLen = 2;     // 00, alive
inline constexpr int kClientIdMessageLen = 2;  // 01, id
inline constexpr int kStatusMessageLen = 2;    // 03, status
inline constexpr int kProgressMessageLen = 9;  // 03, offset u32, total u32

// Firmware update request layout: 03, version, tries (0: no limit), path, 00.
inline constexpr int kFirmwareVersionAt = 1;
inline constexpr int kFirmwareTriesAt = 2;
inline constexpr int kFirmwarePathAt = 3;
inline constexpr int kFirmwareRequestMin = 2;  // shorter requests are ignored
inline constexpr int kFirmwarePathMax = kMessageMax - kFirmwarePathAt;

// Firmware update status byte, sent to every client as 03, status.
enum FirmwareStatus : uint8_t {
  FwBegin = 0x00,        // transfer begins (once per attempt)
  FwDone = 0x01,         // bootloader acknowledged the end of transmission
  FwSameVersion = 0x10,  // requested version is the MCU's; nothing done
  FwNoImage = 0x11,      // image file unreadable or empty
  FwAborted = 0x12,      // requester aborted (03 alone) or disconnected
  FwNoHandshake = 0x20,  // bootloader text handshake not seen within 3 s
  FwNoProbe = 0x21,      // no CRC-mode request within 3 s
  FwTooManyNaks = 0x22,  // ten negative answers to one block
  FwTimeout = 0x23,      // eleven silent block time-outs, or EOT unanswered
  FwEotRefused = 0x24,   // EOT answered with something other than ACK
};

// Log control: 05, client log (0/1), time stamps (0/1), guard0, guard1, frame mask.
// The frame mask is applied only behind these two guard bytes; without them the
// daemon clears its frame log mask. The value is ours to choose: neither byte is
// 0x00, 0x01 or printable ASCII, so a message of flags or text cannot pass it by
// chance.
inline constexpr int kLogControlLen = 6;
inline constexpr int kLogControlClientLogAt = 1;
inline constexpr int kLogControlTimestampAt = 2;
inline constexpr int kLogControlGuardAt = 3;
inline constexpr int kLogControlMaskAt = 5;
inline constexpr uint8_t kLogControlGuard[2] = {0xA5, 0xC7};

// Frame log mask bits (the log control message's last byte, and --dLog names).
enum FrameLogBit : uint32_t {
  LogTx = 0x01,     // data frame sent for the first time
  LogTack = 0x02,   // acknowledgement received
  LogRx = 0x04,     // data frame received
  LogRack = 0x08,   // acknowledgement sent
  LogRet = 0x10,    // data frame sent again
  LogProbe = 0x20,  // probe sent
};

// Client ids: 1..7 and 11..15 (8, 9 and 10 mark control frames on the UART).
// Id 0 addresses every client in frames from the MCU.
inline constexpr int kClientMax = 12;

}  // namespace uplink
