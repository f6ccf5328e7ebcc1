// Bus topics: where a message to queue <dest> of kind <kind> from queue <src>
// travels on the broker, "hub/q/<dest>/<kind>/<src>" with kind "json" or "raw".
// Queue ids are canonical decimals (no sign, no leading zeros), 0 ... INT32_MAX,
// so every topic names exactly one (dest, kind, src).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// "hub/q/" + two 10-digit ids + "/json/" + NUL, with room to spare.
inline constexpr size_t BUS_TOPIC_MAX = 48;

// Kind names in iot_msgq_kind order.
inline constexpr std::array<std::string_view, 2> BUS_KIND_NAMES = {"json", "raw"};

struct bus_topic_t {
  int32_t dest;
  int32_t kind;
  int32_t src;
};

// Write the topic of (dest, kind, src) into buf. Its length, or -1 when an id is
// negative, the kind unknown or buf too small.
int bus_topic_format(char *buf, size_t size, int32_t dest, int32_t kind, int32_t src);

// The filter a queue subscribes: "hub/q/<id>/json/+" for a text queue,
// "hub/q/<id>/+/+" for a record queue. Its length, or -1.
int bus_topic_filter(char *buf, size_t size, int32_t id, bool text_only);

// Split a topic received from the broker. 0, or -1 when it is not a bus topic.
int bus_topic_parse(const char *topic, bus_topic_t *out);
