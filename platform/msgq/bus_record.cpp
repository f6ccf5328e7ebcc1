/*
 * Converts between broker payloads and bus records, both ways, by the rule that a json record's
 * length counts a NUL its payload does not carry. Nothing is kept between calls.
 */
#include "bus_record.h"

#include <cstring>

namespace {

bool knownKind(int32_t kind) { return kind == IOT_MSGQ_KIND_JSON || kind == IOT_MSGQ_KIND_RAW; }

}  // namespace

int bus_record_data_bytes(int32_t kind, int payloadLength) {
  return kind == IOT_MSGQ_KIND_JSON ? payloadLength + 1 : payloadLength;
}

int bus_record_from_message(const bus_topic_t &topic, const unsigned char *payload, int length,
                            iot_msgq_record_t *out) {
  // The plain bound on length runs first, so adding one for the NUL cannot overflow. A json
  // payload of 8191 bytes gives record length 8192; a payload of 8192 fits only as raw.
  if (!knownKind(topic.kind) || length < 0 || length > IOT_MSGQ_DATA_MAX ||
      bus_record_data_bytes(topic.kind, length) > IOT_MSGQ_DATA_MAX) {
    return -1;
  }
  out->dest = topic.dest;
  out->src = topic.src;
  out->reserved = 0;
  out->kind = topic.kind;
  out->length = bus_record_data_bytes(topic.kind, length);
  if (length > 0) {
    std::memcpy(out->data, payload, static_cast<size_t>(length));
  }
  if (topic.kind == IOT_MSGQ_KIND_JSON) {
    out->data[length] = '\0';
  }
  return 0;
}

int bus_record_payload(const iot_msgq_record_t *record, int *payloadLength) {
  if (record->length < 0 || record->length > IOT_MSGQ_DATA_MAX || !knownKind(record->kind)) {
    return -1;
  }
  int length = record->length;
  if (record->kind == IOT_MSGQ_KIND_JSON) {
    // The text travels without its NUL; a length that forgot to count it
    // loses nothing.
    const void *nul = std::memchr(record->data, '\0', static_cast<size_t>(length));
    // With no NUL found, the whole length is sent. Six bytes "abc", NUL, "xy" give 3.
    if (nul) {
      length = static_cast<int>(static_cast<const unsigned char *>(nul) - record->data);
    }
  }
  *payloadLength = length;
  return 0;
}
