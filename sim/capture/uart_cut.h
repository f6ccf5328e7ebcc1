// uart_cut: one direction of the MCU's UART cut into packets, as a tap on the
// line sees it: a link frame by its start byte, control bits and length, an
// XMODEM block by its SOH and fixed size, each XMODEM control byte (EOT, ACK,
// NAK, CAN) alone, and anything else (the bootloader's handshake text, 'C'
// requests, line noise) as one run up to the end of a line or of a read.
//
// The cutter only finds boundaries: it checks no CRC (the dissectors do, so a
// damaged frame stays as it crossed). A frame or block whose bytes stop coming
// is handed on as it is by uartCutFlush, which the caller runs after a pause on
// the line. Every byte fed ends up in exactly one packet, in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

// The longest packet: a data frame with 255 payload bytes.
inline constexpr size_t kUartPacketMax = 261;

enum UartCutState : uint8_t { CUT_IDLE, CUT_FRAME, CUT_BLOCK, CUT_RUN };

struct UartCutter {
  UartCutState state = CUT_IDLE;
  size_t held = 0;
  size_t need = 0;
  uint8_t buf[kUartPacketMax];
};

// Gets each packet; the bytes are valid during the call only.
using UartPacketSink = void (*)(void *ctx, const uint8_t *p, size_t n);

// Feeds the bytes of one read. The end of the read ends a run, not a frame.
void uartCutFeed(UartCutter *c, const uint8_t *p, size_t n, UartPacketSink sink, void *ctx);
// Hands on what is held (a frame cut short by a pause); nothing when idle.
void uartCutFlush(UartCutter *c, UartPacketSink sink, void *ctx);

}  // namespace capture
