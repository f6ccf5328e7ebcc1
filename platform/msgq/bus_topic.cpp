/*
 * Translates between topic texts and (dest, kind, src), and builds subscription filters. Parsing
 * eats a string_view from the front, each helper removing what it accepted, so the steps must run
 * in topic order. A kind's number is its index in BUS_KIND_NAMES, for formatting and parsing
 * alike.
 */
#include "bus_topic.h"

#include <cstdio>
#include <cstring>

static_assert(BUS_KIND_NAMES.size() == 2, "one name per iot_msgq_kind");

namespace {

constexpr std::string_view TOPIC_PREFIX = "hub/q/";

bool validKind(int32_t kind) { return kind >= 0 && static_cast<size_t>(kind) < BUS_KIND_NAMES.size(); }

// One canonical decimal id; consumes it from text.
bool takeId(std::string_view &text, int32_t *id) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    ++n;
  }
  // The single "0" passes but "011" does not. Ten digits at most keep the int64_t sum from
  // overflowing: 2147483648 is read whole, then refused against INT32_MAX.
  if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) {
    return false;
  }
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  if (v > INT32_MAX) {
    return false;
  }
  *id = static_cast<int32_t>(v);
  text.remove_prefix(n);
  return true;
}

bool takeSlash(std::string_view &text) {
  if (text.empty() || text[0] != '/') {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

// snprintf returns the length it wanted, without the NUL, so n equal to size is already a cut:
// "hub/q/7/json/+" has 14 characters and needs size 15.
int finish(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size ? -1 : n; }

}  // namespace

int bus_topic_format(char *buf, size_t size, int32_t dest, int32_t kind, int32_t src) {
  if (!buf || dest < 0 || src < 0 || !validKind(kind)) {
    return -1;
  }
  std::string_view name = BUS_KIND_NAMES[static_cast<size_t>(kind)];
  int n = std::snprintf(buf, size, "hub/q/%d/%.*s/%d", static_cast<int>(dest), static_cast<int>(name.size()),
                        name.data(), static_cast<int>(src));
  return finish(n, size);
}

int bus_topic_filter(char *buf, size_t size, int32_t id, bool text_only) {
  if (!buf || id < 0) {
    return -1;
  }
  int n = std::snprintf(buf, size, text_only ? "hub/q/%d/json/+" : "hub/q/%d/+/+", static_cast<int>(id));
  return finish(n, size);
}

int bus_topic_parse(const char *topic, bus_topic_t *out) {
  if (!topic || !out) {
    return -1;
  }
  std::string_view text(topic);
  if (text.substr(0, TOPIC_PREFIX.size()) != TOPIC_PREFIX) {
    return -1;
  }
  text.remove_prefix(TOPIC_PREFIX.size());
  // Fields gather in a local, so a failure at a later step leaves *out untouched.
  bus_topic_t t{};
  if (!takeId(text, &t.dest) || !takeSlash(text)) {
    return -1;
  }
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return -1;
  }
  std::string_view kind = text.substr(0, slash);
  t.kind = -1;
  for (size_t i = 0; i < BUS_KIND_NAMES.size(); ++i) {
    if (BUS_KIND_NAMES[i] == kind) {
      t.kind = static_cast<int32_t>(i);
    }
  }
  text.remove_prefix(slash);
  // Text must be used up after src, which refuses "hub/q/12/raw/11/extra".
  if (t.kind < 0 || !takeSlash(text) || !takeId(text, &t.src) || !text.empty()) {
    return -1;
  }
  *out = t;
  return 0;
}
