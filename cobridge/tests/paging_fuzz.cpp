// Fuzz entry for the paging path: a list request going up, then a reply coming down
// from the bus. Input: the request's JSON text up to the first '\n' (sent up as a
// JSON frame payload), the reply's record data after it (as a kind-0 record when the
// first byte of the input is even, as a kind-1 record otherwise).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge.h"
#include "iot_json.h"
#include "paging.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

int list_size(const cJSON *tree, const char *name) {
  int n = -1;
  iot_json_get_array_size(iot_json_get_object(iot_json_get_object(tree, "result"), name), &n);
  return n;
}

void request_up(const std::string &text) {
  static uint8_t frame[IOT_MSGQ_DATA_MAX];
  if (text.size() + 4 > sizeof frame) {
    return;
  }
  const uint8_t head[4] = {1, 0x30, 0xB0, 0};
  std::memcpy(frame, head, 4);
  std::memcpy(frame + 4, text.data(), text.size());
  static iot_msgq_record_t record;
  bridge_up_route(frame, static_cast<int>(text.size()) + 4, &record);
}

void reply_down(const std::string &data, bool raw) {
  static iot_msgq_record_t record;
  std::memset(&record, 0, sizeof record);
  const size_t n = data.size() < IOT_MSGQ_DATA_MAX ? data.size() : IOT_MSGQ_DATA_MAX;
  std::memcpy(record.data, data.data(), n);
  record.length = static_cast<int>(n);
  if (raw) {
    record.kind = IOT_MSGQ_KIND_RAW;
    uint16_t type = 0;
    const uint8_t *payload = nullptr;
    int length = 0;
    if (bridge_down_raw(&record, &type, &payload, &length) == 0) {
      check(length == record.length - 4 && payload == record.data + 4);
    }
    return;
  }
  record.kind = IOT_MSGQ_KIND_JSON;
  bridge_down_text_t down;
  if (bridge_down_json(&record, &down) != 0) {
    return;
  }
  check(down.text != nullptr);
  if (down.printed == nullptr) {
    check(down.text == reinterpret_cast<const char *>(record.data));
  } else {
    cJSON *tree = iot_json_parse(down.text);
    check(tree != nullptr);
    char method[BRIDGE_METHOD_DOWN_MAX];
    iot_json_get_string(tree, "method", method, sizeof method);
    if (std::strcmp(method, "getTsScheduleList") == 0) {
      check(list_size(tree, "scheduleList") <= PAGING_SCHEDULE_WINDOW);
    } else if (std::strcmp(method, "getRoutineList") == 0) {
      check(list_size(tree, "routines") <= PAGING_ROUTINE_WINDOW);
    } else if (std::strcmp(method, "getSubdevData") == 0) {
      check(std::strlen(down.text) <= static_cast<size_t>(PAGING_SUBDEV_TEXT_MAX));
    }
    iot_json_clear(tree);
  }
  bridge_down_release(&down);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  const size_t nl = in.find('\n');
  request_up(in.substr(0, nl));
  reply_down(nl == std::string::npos ? std::string() : in.substr(nl + 1), data[0] % 2 == 1);
  return 0;
}
