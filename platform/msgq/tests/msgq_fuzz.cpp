// Fuzz entry for what reaches the bus library from outside: topics and payloads
// from the broker, HUB_BUS_URL, and JSON texts read through the helpers.
// Input: first byte picks the target; for messages the topic runs up to the
// first '\n' and the payload is the rest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_record.h"
#include "bus_url.h"
#include "iot_json.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void fuzzMessage(const std::string &in) {
  size_t nl = in.find('\n');
  std::string topic = in.substr(0, nl).c_str();  // the broker hands over a C string
  std::string payload = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  bus_topic_t t;
  if (bus_topic_parse(topic.c_str(), &t) != 0) {
    return;
  }
  char back[BUS_TOPIC_MAX];
  check(bus_topic_format(back, sizeof back, t.dest, t.kind, t.src) > 0 && topic == back);
  static iot_msgq_record_t r;
  int n = static_cast<int>(payload.size());
  if (bus_record_from_message(t, reinterpret_cast<const unsigned char *>(payload.data()), n, &r) != 0) {
    check(bus_record_data_bytes(t.kind, n) > IOT_MSGQ_DATA_MAX);
    return;
  }
  check(r.length >= 0 && r.length <= IOT_MSGQ_DATA_MAX && r.reserved == 0);
  int sent = -1;
  check(bus_record_payload(&r, &sent) == 0 && sent <= n);
  check(std::memcmp(r.data, payload.data(), static_cast<size_t>(sent)) == 0);
  if (t.kind == IOT_MSGQ_KIND_JSON) {
    check(r.data[r.length - 1] == '\0');
  } else {
    check(sent == n);
  }
}

void fuzzUrl(const std::string &in) {
  bus_url_t u;
  if (bus_url_parse(in.c_str(), &u) == 0) {
    check(std::strlen(u.host) > 0 && std::strlen(u.host) < BUS_HOST_MAX);
    check(u.tcp ? (u.port >= 1 && u.port <= 65535) : u.port == 0);
  }
}

void fuzzJson(const std::string &in) {
  cJSON *tree = iot_json_parse(in.c_str());
  if (!tree) {
    return;
  }
  char buf[32];
  int v = 0;
  int count = 0;
  iot_json_get_string(tree, "method", buf, sizeof buf);
  check(std::strlen(buf) < sizeof buf);
  cJSON *result = iot_json_get_object(tree, "result");
  iot_json_get_int(result, "total", &v);
  cJSON *list = iot_json_get_object(result, "scheduleList");
  if (iot_json_get_array_size(list, &count) == 0) {
    for (int i = count - 1; i >= 0; --i) {
      if (i % 2) {
        check(iot_json_delete_index(list, i) == 0);
      }
    }
  }
  iot_json_add_int(result, "total", count);
  iot_json_delete_key(tree, "traceId");
  iot_json_clear(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzzMessage(in);
      break;
    case 1:
      fuzzUrl(std::string(in.c_str()));  // an environment value ends at its NUL
      break;
    default:
      fuzzJson(in);
      break;
  }
  return 0;
}
