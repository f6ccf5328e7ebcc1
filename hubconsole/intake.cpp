/*
 * Turns broker messages and lines of the simulator's timeline into wire_event_t and hands them to
 * console_ingest. The two entry points at the end set time, wire and, for messages, topic; a
 * function for each source then fills in direction, kind, text and the envelope's fields. Messages
 * are stamped on arrival, while timeline lines bring their own time. Payloads are parsed from
 * their full bytes, so cutting the shown text loses no method or device. The parsed tree and the
 * raw bytes are lent to console_ingest for the call only.
 */
#include "intake.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bus_topic.h"
#include "json_out.h"

namespace {

// Bigger than any bus record (8192 data bytes) and any co-processor frame.
constexpr size_t PAYLOAD_PARSE_MAX = 16384;

// Frees the tree on every way out of a function, so strings found in it must be copied before
// that.
struct json_free_t {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_free_t>;

const char *str_of(const cJSON *o, const char *name) {
  const cJSON *i = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(i) ? i->valuestring : nullptr;
}

// Null leaves the target as it was, so callers can pass a lookup's result straight in. Longer text
// is cut to EVENT_FIELD_MAX bytes.
void bounded(std::string &to, const char *s) {
  if (s == nullptr) return;
  to.assign(s, strnlen(s, EVENT_FIELD_MAX));
}

// method, traceId and the device an envelope addresses.
void envelope(wire_event_t &e, const cJSON *j) {
  // Also covers null from a payload that didn't parse: the event goes on with these fields unset.
  if (!cJSON_IsObject(j)) return;
  bounded(e.method, str_of(j, "method"));
  bounded(e.trace, str_of(j, "traceId"));
  const char *dev = str_of(j, "subDeviceId");
  // subDeviceId wins, then the deviceId in data, then the one in result. A part that isn't there
  // simply yields null.
  for (const char *part : {"data", "result"}) {
    if (dev != nullptr) break;
    dev = str_of(cJSON_GetObjectItemCaseSensitive(j, part), "deviceId");
  }
  bounded(e.device, dev);
}

// bytes keeps the true size whatever is shown: with maxText 2000, a payload of 5000 bytes gives
// 2000 in text, cut set and bytes 5000.
void set_text(console_t *c, wire_event_t &e, const char *p, size_t n) {
  e.bytes = n;
  const size_t keep = n < c->set.maxText ? n : c->set.maxText;
  e.cut = keep < n;
  e.text.assign(p, keep);
}

json_ptr parse_bounded(const char *p, size_t n) {
  // Null here means not parsed, not dropped: callers still pass the event on with its text. The
  // length is given because the payload need not end in a zero byte.
  if (n == 0 || n > PAYLOAD_PARSE_MAX) return nullptr;
  return json_ptr(cJSON_ParseWithLength(p, n));
}

void bus_message(console_t *c, wire_event_t &e, const char *payload, size_t len) {
  bus_topic_t bt;
  // A topic that is no queue topic still becomes an event, of kind "other" and with no direction
  // set here.
  if (bus_topic_parse(e.topic.c_str(), &bt) != 0) {
    e.kind = "other";
    set_text(c, e, payload, len);
    json_ptr j = parse_bounded(payload, len);
    envelope(e, j.get());
    console_ingest(c, e, j.get(), nullptr, 0);
    return;
  }
  // Queue 11 leads to the co-processor and the cloud; every other queue into the hub.
  e.dir = bt.dest == 11 ? DIR_UP : DIR_DOWN;
  if (bt.kind == 1) {
    e.kind = "raw";
    e.bytes = len;
    // Raw bytes are shown as hex, so fewer fit: with maxText 300 the first 100 bytes are shown,
    // and a payload of 101 sets cut.
    const size_t shown = c->set.maxText / 3;
    e.cut = len > shown;
    hex_put(e.text, static_cast<const unsigned char *>(static_cast<const void *>(payload)), len, shown);
    // The full payload goes along, not the shown part, because the view follows the download from
    // these bytes.
    console_ingest(c, e, nullptr, reinterpret_cast<const unsigned char *>(payload), len);
    return;
  }
  e.kind = "json";
  set_text(c, e, payload, len);
  json_ptr j = parse_bounded(payload, len);
  envelope(e, j.get());
  console_ingest(c, e, j.get(), nullptr, 0);
}

void cloud_message(console_t *c, wire_event_t &e, const char *payload, size_t len) {
  const std::string &t = e.topic;
  // The size test keeps the subtraction from wrapping on a short topic. A topic with neither
  // ending keeps the event's default direction.
  if (t.size() > 3 && t.compare(t.size() - 3, 3, "/up") == 0) e.dir = DIR_UP;
  if (t.size() > 5 && t.compare(t.size() - 5, 5, "/down") == 0) e.dir = DIR_DOWN;
  e.kind = t.rfind("sim/", 0) == 0 ? "sim" : "json";
  set_text(c, e, payload, len);
  json_ptr j = parse_bounded(payload, len);
  envelope(e, j.get());
  console_ingest(c, e, j.get(), nullptr, 0);
}

// "hub>mcu" is down, towards the MCU; "mcu>hub" up.
dir_t uart_dir(const char *d) {
  if (d == nullptr) return DIR_NONE;
  if (std::strcmp(d, "hub>mcu") == 0) return DIR_DOWN;
  if (std::strcmp(d, "mcu>hub") == 0) return DIR_UP;
  return DIR_NONE;
}

void uart_line(console_t *c, wire_event_t &e, const cJSON *j) {
  const char *dir = str_of(j, "dir");
  e.dir = uart_dir(dir);
  if (dir != nullptr) bounded(e.topic, dir);
  const char *kind = str_of(j, "kind");
  const char *event = str_of(j, "event");
  // A line without a kind becomes "event", which link_event doesn't take as a sign of life from
  // the MCU.
  bounded(e.kind, kind != nullptr ? kind : "event");
  const cJSON *seq = cJSON_GetObjectItemCaseSensitive(j, "seq");
  // The range is tested on the double before the int is used; an absent or odd number leaves
  // linkSeq at its default.
  if (cJSON_IsNumber(seq) && seq->valuedouble >= 0 && seq->valuedouble < 1e6) e.linkSeq = seq->valueint;
  std::string text;
  // A named event is shown as it stands. Otherwise the frame's parts are joined into one line,
  // such as "data seq 7 cid 1 cmd 2 len 4: 01020304", leaving out those the line lacks.
  if (event != nullptr) {
    text = event;
  } else {
    text = e.kind;
    if (e.linkSeq >= 0) text += " seq " + std::to_string(e.linkSeq);
    for (const char *m : {"cid", "cmd", "len"}) {
      const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, m);
      if (cJSON_IsNumber(v)) text += std::string(" ") + m + " " + std::to_string(v->valueint);
      if (cJSON_IsString(v)) text += std::string(" ") + m + " " + v->valuestring;
    }
    if (const char *p = str_of(j, "payload")) text += std::string(": ") + p;
  }
  set_text(c, e, text.data(), text.size());
  console_ingest(c, e, j, nullptr, 0);
}

// The co-processor simulator's lines; its message lines carry the JSON text.
void sdio_line(console_t *c, wire_event_t &e, const cJSON *j) {
  const char *text = str_of(j, "text");
  if (text == nullptr) return;
  e.kind = "line";
  // The text shown is the whole line with its prefix; just the part after the prefix is parsed
  // below for method and device.
  set_text(c, e, text, std::strlen(text));
  static constexpr struct {
    const char *prefix;
    dir_t dir;
  } MESSAGES[] = {{"coprocsim: cloud up ", DIR_UP}, {"coprocsim: cloud down ", DIR_DOWN}};
  // The two prefixes differ, so at most one matches. Other lines stay of kind "line" without a
  // direction.
  for (const auto &m : MESSAGES) {
    const size_t n = std::strlen(m.prefix);
    if (std::strncmp(text, m.prefix, n) != 0) continue;
    e.dir = m.dir;
    e.kind = "json";
    json_ptr msg = parse_bounded(text + n, std::strlen(text + n));
    envelope(e, msg.get());
  }
  // No tree is passed on: for this wire the view notes just the time.
  console_ingest(c, e, nullptr, nullptr, 0);
}

void hub_line(console_t *c, wire_event_t &e, const cJSON *j) {
  bounded(e.kind, str_of(j, "kind"));
  const char *text = str_of(j, "text");
  if (text != nullptr) set_text(c, e, text, std::strlen(text));
  // The program's name takes the device field. The whole line goes along as json because
  // program_event reads program, pid and status from it.
  bounded(e.device, str_of(j, "program"));
  console_ingest(c, e, j, nullptr, 0);
}

}  // namespace

void intake_message(console_t *c, broker_t broker, const char *topic, const void *payload, size_t len) {
  wire_event_t e;
  e.t = console_now();
  e.wire = broker == BROKER_BUS ? WIRE_BUS : WIRE_CLOUD;
  bounded(e.topic, topic);
  const char *p = static_cast<const char *>(payload);
  // A null payload is treated as an empty one, and "" stands in for the pointer so that the string
  // copies get a valid address.
  if (p == nullptr) len = 0;
  if (broker == BROKER_BUS) {
    bus_message(c, e, p != nullptr ? p : "", len);
  } else {
    cloud_message(c, e, p != nullptr ? p : "", len);
  }
}

void intake_timeline_line(console_t *c, std::string_view line) {
  // Empty and oversized lines are skipped before parsing; below, so are lines that are no object
  // or lack a text wire or a numeric t.
  if (line.empty() || line.size() > PAYLOAD_PARSE_MAX) return;
  json_ptr j(cJSON_ParseWithLength(line.data(), line.size()));
  if (!cJSON_IsObject(j.get())) return;
  const char *wire = str_of(j.get(), "wire");
  const cJSON *t = cJSON_GetObjectItemCaseSensitive(j.get(), "t");
  if (wire == nullptr || !cJSON_IsNumber(t)) return;
  wire_event_t e;
  e.t = t->valuedouble;
  // A wire name other than these three is ignored without an event.
  if (std::strcmp(wire, "uart") == 0) {
    e.wire = WIRE_UART;
    uart_line(c, e, j.get());
  } else if (std::strcmp(wire, "sdio") == 0) {
    e.wire = WIRE_SDIO;
    sdio_line(c, e, j.get());
  } else if (std::strcmp(wire, "hub") == 0) {
    e.wire = WIRE_HUB;
    hub_line(c, e, j.get());
  }
}
