// Fuzz entry for what the hub sends coprocsim: the input is the byte stream on
// the pty. It is cut into frames as coprocsim does, in two pieces at a point the
// input chooses (a frame may arrive split); every download request among them is
// read, answered into a frame and that frame checked.
#include <cstdint>
#include <cstdlib>

#include "sdio_frame.h"
#include "wire.h"

using namespace coprocsim;

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void onFrame(void *, uint16_t type, const uint8_t *payload, size_t length) {
  check(length + SDIO_TL_HEADER_LEN <= static_cast<size_t>(SDIO_TL_TX_FRAME_MAX));
  if (type != SDIO_TYPE_DOWNLOAD) {
    return;
  }
  DownloadRequest r;
  if (parseRequest(payload, length, &r) == REQUEST_TOO_SHORT) {
    return;
  }
  Bytes answer, frame;
  buildAnswer(0, r.offset, 0, r.seq, payload, length < 2048 ? length : 2048, &answer);
  check(frameEncode(type, answer.data(), answer.size(), &frame));
  check(sdio_tl_decode(frame.data(), static_cast<int>(frame.size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t split = data[0] % (size + 1);
  Bytes stream(data + 1, data + size);
  CutStats st;
  size_t first = split < stream.size() ? split : stream.size();
  size_t used = frameCut(stream.data(), first, onFrame, nullptr, &st);
  check(used <= first);
  // What waited is cut again with the rest behind it, as the line does.
  Bytes rest(stream.begin() + static_cast<long>(used), stream.end());
  used = frameCut(rest.data(), rest.size(), onFrame, nullptr, &st);
  check(used <= rest.size());
  return 0;
}
