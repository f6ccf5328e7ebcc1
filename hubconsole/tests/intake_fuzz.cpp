// Fuzz entry: outside bytes through intake as every wire brings them (a bus text
// or raw record, a cloud message, a timeline line), then the view and the ring
// as the page would read them. The first byte picks the wire and topic.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "intake.h"

namespace {

constexpr const char *TOPICS[] = {"hub/q/11/json/2", "hub/q/11/json/7",  "hub/q/9/json/11", "hub/q/12/raw/11",
                                  "hub/q/11/raw/12", "sim/zigbee/state", "cloud/hub/up",    "cloud/hub/down"};

console_t *the_console() {
  static console_t *c = [] {
    auto *k = new console_t;
    k->set.maxText = 256;
    event_ring_init(&k->ring, 64);
    pair_init(&k->pairs);
    view_selection(&k->view, "aaa", "aaa");
    return k;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  console_t *c = the_console();
  const uint8_t pick = data[0];
  const char *p = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;
  if (pick < 0x80) {
    const char *topic = TOPICS[pick % (sizeof TOPICS / sizeof TOPICS[0])];
    intake_message(c, pick & 0x40 ? BROKER_CLOUD : BROKER_BUS, topic, p, n);
  } else {
    intake_timeline_line(c, std::string_view(p, n));
  }
  std::string view;
  console_view_json(c, view, nullptr);
  ring_batch_t b;
  event_ring_read(&c->ring, 0, 64, 0, &b);
  return 0;
}
