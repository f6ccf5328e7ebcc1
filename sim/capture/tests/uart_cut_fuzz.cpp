// The UART cutter on any bytes, read in any pieces: every byte comes out in exactly
// one packet, in order, and no packet is longer than a frame. The first byte sets
// the piece size, so the fuzzer also tries how a line's reads fall.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uart_cut.h"

namespace {

struct Out {
  std::vector<uint8_t> bytes;
};

void sink(void *ctx, const uint8_t *p, size_t n) {
  if (n == 0 || n > capture::kUartPacketMax) abort();
  Out *o = static_cast<Out *>(ctx);
  o->bytes.insert(o->bytes.end(), p, p + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  ++data;
  --size;
  capture::UartCutter cut;
  Out out;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    capture::uartCutFeed(&cut, data + at, n, sink, &out);
  }
  capture::uartCutFlush(&cut, sink, &out);
  if (out.bytes.size() != size || (size > 0 && memcmp(out.bytes.data(), data, size) != 0)) abort();
  return 0;
}
