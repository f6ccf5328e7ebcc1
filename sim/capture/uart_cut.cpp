/*
 * Cuts a byte stream into packets one byte at a time, with all progress kept in the caller's
 * UartCutter, so a frame or block may span several feeds. In the idle state, open picks the next
 * state from the first byte; later bytes collect in buf until that state's end condition holds.
 * Each packet leaves through emit, which calls the sink and goes back to idle.
 */
#include "uart_cut.h"

namespace capture {

namespace {

constexpr uint8_t kStart = 0xAA;
constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr size_t kBlock = 133;
constexpr size_t kHeader = 4;

bool controlKind(uint8_t control) {
  const int kind = control >> 4;
  // Only the high nibble counts: 0x93 gives 9 and is a control frame, 0x13 gives 1 and is not.
  return kind == 8 || kind == 9 || kind == 0xA;
}

bool startsPacket(uint8_t b) { return b == kStart || b == kSoh || b == kEot || b == kAck || b == kNak || b == kCan; }

void emit(UartCutter *c, UartPacketSink sink, void *ctx) {
  if (c->held > 0) sink(ctx, c->buf, c->held);
  c->held = 0;
  c->need = 0;
  c->state = CUT_IDLE;
}

// A byte in the idle state opens a packet by what it can start.
void open(UartCutter *c, uint8_t b, UartPacketSink sink, void *ctx) {
  c->buf[0] = b;
  c->held = 1;
  if (b == kStart) {
    c->state = CUT_FRAME;
    c->need = kHeader;
  } else if (b == kSoh) {
    c->state = CUT_BLOCK;
    c->need = kBlock;
  } else if (startsPacket(b)) {
    emit(c, sink, ctx);
  } else {
    c->state = CUT_RUN;
    if (b == '\n') emit(c, sink, ctx);
  }
}

}  // namespace

void uartCutFeed(UartCutter *c, const uint8_t *p, size_t n, UartPacketSink sink, void *ctx) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (c->state) {
      case CUT_IDLE:
        open(c, b, sink, ctx);
        break;
      case CUT_FRAME:
      case CUT_BLOCK:
        c->buf[c->held++] = b;
        // The header tells a control frame (complete) from a data frame (its length).
        if (c->state == CUT_FRAME && c->held == kHeader && !controlKind(c->buf[1])) c->need = c->buf[2] + 6u;
        // A length byte of 5 makes need 11; the largest, 255, makes it 261, which just fills buf.
        if (c->held == c->need) emit(c, sink, ctx);
        break;
      case CUT_RUN:
        if (startsPacket(b)) {
          emit(c, sink, ctx);
          open(c, b, sink, ctx);
          break;
        }
        c->buf[c->held++] = b;
        if (b == '\n' || c->held == kUartPacketMax) emit(c, sink, ctx);
        break;
    }
  }
  if (c->state == CUT_RUN) emit(c, sink, ctx);
}

void uartCutFlush(UartCutter *c, UartPacketSink sink, void *ctx) { emit(c, sink, ctx); }

}  // namespace capture
