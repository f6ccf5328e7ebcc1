// The MCU's UART: raw-mode line set-up, and the write, drain and read primitives.
//
// The daemon bounds its own output: a write goes out only if it fits whole into
// what is left of settings.serialFifoSize below the driver's pending output, so a
// frame is never split and a retransmission never queues behind a long backlog.
// Nothing here blocks except writeSerialWait; nothing here logs. The writer's
// state is the line's (SerialLine_t), kept by whoever owns the line.
#pragma once

#include <cstdint>
#include <termios.h>

// Termios code for a line speed in bit/s; B0 for any speed not in the table.
uint32_t speedCode(int32_t speed);

// Raw mode with the given character format and flow control, in place; the speed
// is set separately.
void makeRaw(termios &tio, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flowCtrl);
// True when len more bytes fit below fifoSize with pending already queued.
inline bool fitsBudget(int32_t fifoSize, int pending, int len) { return fifoSize - pending >= len; }

// A line as the writer keeps it. The driver's queue only shrinks between our
// writes, so what it reported last plus what was written since bounds it: while
// that bound leaves room for a buffer, asking the driver again could not change
// the answer.
struct SerialLine_t {
  int fd;
  int32_t budget;  // the transmit FIFO size the driver was given (settings.serialFifoSize)
  int64_t queued;  // the bound on the driver's queue; -1: ask the driver
};

// fd with the given budget, its queue not yet known.
inline SerialLine_t serialLine(int fd, int32_t budget) { return {fd, budget, -1}; }

// 0 on success, -1 when any step fails (the line is then left half set).
int setSerial(int fd, int32_t speed, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flowCtrl,
              int32_t lowLatency, int32_t fifoSize);
// Bytes handed to the driver: len, or 0 when the buffer does not fit the budget or
// the driver takes none of it. A buffer the driver has begun to take is finished
// (waiting a little for room); fewer than len only when the line fails meanwhile.
int writeSerial(SerialLine_t &line, const uint8_t *data, int len);
// Repeats writeSerial, each time from where the last one stopped, until the
// driver has taken the whole buffer; no byte goes out twice.
void writeSerialAll(SerialLine_t &line, const uint8_t *data, int len);
// Returns once the driver's output queue is empty. Spins: keep it for short waits.
int writeSerialWait(SerialLine_t &line);
// Bytes read, 0 when nothing could be read (no data, end of file, error).
int readSerial(int fd, uint8_t *buf, int size);
