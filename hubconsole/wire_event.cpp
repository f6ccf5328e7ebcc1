#include "wire_event.h"

#include "json_out.h"

void wire_event_json(const wire_event_t &e, std::string &out) {
  out.clear();
  out += '{';
  json_put_int(out, "n", static_cast<int64_t>(e.seq));
  json_put_number(out, "t", e.t);
  json_put_member(out, "w", WIRE_NAMES[e.wire]);
  if (e.dir != DIR_NONE) json_put_member(out, "d", DIR_NAMES[e.dir]);
  if (!e.kind.empty()) json_put_member(out, "k", e.kind);
  if (!e.topic.empty()) json_put_member(out, "tp", e.topic);
  if (!e.method.empty()) json_put_member(out, "m", e.method);
  if (!e.trace.empty()) json_put_member(out, "tr", e.trace);
  if (!e.device.empty()) json_put_member(out, "dv", e.device);
  json_put_member(out, "x", e.text);
  if (e.cut) json_put_int(out, "cut", static_cast<int64_t>(e.bytes));
  if (e.pairedWith != 0) {
    json_put_int(out, "p", static_cast<int64_t>(e.pairedWith));
    json_put_number(out, "ms", e.pairMs);
  }
  if (e.retryOf != 0) json_put_int(out, "re", static_cast<int64_t>(e.retryOf));
  if (e.acked > 1) json_put_int(out, "ak", e.acked);
  if (e.folded != 0) json_put_int(out, "f", e.folded);
  out += '}';
}
