/*
 * Carries messages between the bus and the co-processor's link in both directions and keeps that
 * link up. Each callback lets a routing or preparing function judge the message, then does the
 * sending and logging itself. The directions are tied together by the list indexes: a request
 * going up has its index noted, and the reply coming down is paged by it. The receive callback and
 * the watchdog share heartbeat_lost, which the first zeroes and the second counts up.
 */
#include "bridge.h"

#include <cstdio>
#include <cstring>

#include "iot_json.h"
#include "morbex_log.h"
#include "paging.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

std::atomic<int32_t> heartbeat_lost{0};

namespace {

constexpr int VERSION_TEXT_MAX = 200;
constexpr const char *VERSION_FORMAT = "{\"method\":\"%s\",\"traceId\":\"1234546785\",\"data\":{}}";
constexpr const char *VERSION_METHOD = "versionReq";

// Low byte first: 01 34 12 00 gives 0x1234. It reads bytes 1 and 2 unchecked, so the length has to
// be tested before the call.
uint16_t frame_type(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[1] | (bytes[2] << 8)); }

// Sets the header fields only; the caller puts the bytes into data. For a JSON record length
// includes the NUL.
void fill_record(iot_msgq_record_t *record, int dest, iot_msgq_kind kind, int length) {
  record->dest = dest;
  record->src = BRIDGE_QUEUE_SELF;
  record->reserved = 0;
  record->length = length;
  record->kind = kind;
}

// The first bytes of a text for a log line, unprintable ones shown as '.'.
void log_excerpt(const char *text, char (&out)[BRIDGE_LOG_TEXT_MAX + 1]) {
  int i = 0;
  for (; i < BRIDGE_LOG_TEXT_MAX && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Line breaks become '.' too, which keeps the excerpt on one log line.
    out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  out[i] = '\0';
}

const char *not_sent_reason(int rc) {
  switch (rc) {
    case SDIO_SEND_NOT_UP:
      return "the link is down";
    case SDIO_SEND_FAILED:
      return "the device refused the write";
    case SDIO_SEND_REFUSED:
      return "too long for a frame";
    default:
      return "not sent";
  }
}

}  // namespace

bridge_up_route_t bridge_up_route(const uint8_t *bytes, int count, iot_msgq_record_t *record) {
  if (bytes == nullptr || record == nullptr || count < BRIDGE_RAW_HEAD || count > IOT_MSGQ_DATA_MAX) {
    return BRIDGE_UP_DROP;
  }
  const uint16_t type = frame_type(bytes);
  if (type == SDIO_TYPE_HEARTBEAT) {
    return BRIDGE_UP_HEARTBEAT;
  }
  if (type != SDIO_TYPE_JSON) {
    // The four head bytes stay in the record, so the type travels with the data and sdio_recv_cb
    // can read it back for its log line.
    std::memcpy(record->data, bytes, static_cast<size_t>(count));
    fill_record(record, BRIDGE_QUEUE_RAW_UP, IOT_MSGQ_KIND_RAW, count);
    return BRIDGE_UP_RAW;
  }
  // The text ends right after the payload when the co-processor left out its NUL;
  // a NUL inside ends it earlier. Either way nothing past the frame is read.
  const int payload = count - BRIDGE_RAW_HEAD;
  char *text = reinterpret_cast<char *>(record->data);
  std::memcpy(text, bytes + BRIDGE_RAW_HEAD, static_cast<size_t>(payload));
  // Dropping the head makes room for this NUL: with count at its limit, the index is
  // IOT_MSGQ_DATA_MAX - 4.
  text[payload] = '\0';
  cJSON *tree = iot_json_parse(text);
  char method[BRIDGE_METHOD_UP_MAX];
  if (tree == nullptr || iot_json_get_string(tree, "method", method, sizeof method) != 0) {
    char excerpt[BRIDGE_LOG_TEXT_MAX + 1];
    log_excerpt(text, excerpt);
    morbex_print(1, "\n%s---%d--- text of %d bytes from the co-processor %s, dropped: %s", __func__, __LINE__,
                 static_cast<int>(std::strlen(text)), tree == nullptr ? "does not parse" : "has no \"method\"",
                 excerpt);
    iot_json_clear(tree);
    return BRIDGE_UP_DROP;
  }
  sdio_msg_method_check(tree, method);
  iot_json_clear(tree);
  // Measured from the text, not from payload: ten payload bytes with a NUL at offset 6 give a
  // length of 7.
  fill_record(record, BRIDGE_QUEUE_JSON_UP, IOT_MSGQ_KIND_JSON, static_cast<int>(std::strlen(text)) + 1);
  return BRIDGE_UP_JSON;
}

// On success out->text may point into record, so the record has to stay unchanged until the text
// has been used. On -1 out->printed is null and there is nothing to release.
int bridge_down_json(const iot_msgq_record_t *record, bridge_down_text_t *out) {
  out->text = nullptr;
  out->printed = nullptr;
  const int length = record->length;
  // The range test comes first because length bounds the memchr search. A found NUL in turn lets
  // the parser and strlen work on the text without running past the record.
  if (length <= 0 || length > IOT_MSGQ_DATA_MAX ||
      std::memchr(record->data, '\0', static_cast<size_t>(length)) == nullptr) {
    morbex_print(1, "\n%s---%d--- text record of %d bytes without its NUL, dropped", __func__, __LINE__, length);
    return -1;
  }
  const char *text = reinterpret_cast<const char *>(record->data);
  cJSON *tree = iot_json_parse(text);
  if (tree == nullptr) {
    morbex_print(1, "\njson parse fail\n");
    return -1;
  }
  char method[BRIDGE_METHOD_DOWN_MAX];
  iot_json_get_string(tree, "method", method, sizeof method);
  const paging_action_t action =
      paging_trim_reply(tree, method, {schedule_index.load(), routine_index.load(), subdev_index.load()});
  int rc = 0;
  // Only a tree that paging wants sent is printed anew; otherwise the received text goes down byte
  // for byte.
  if (action == PAGING_SEND_TREE) {
    out->printed = cJSON_PrintUnformatted(tree);
    if (out->printed == nullptr) {
      morbex_print(1, "\n%s---%d--- no memory to print the paged \"%s\" reply, dropped", __func__, __LINE__, method);
      rc = -1;
    }
    out->text = out->printed;
  } else {
    out->text = text;
  }
  iot_json_clear(tree);
  return rc;
}

// Clearing both pointers makes a second call harmless and leaves no pointer to freed text.
void bridge_down_release(bridge_down_text_t *out) {
  if (out->printed != nullptr) {
    cJSON_free(out->printed);
  }
  out->printed = nullptr;
  out->text = nullptr;
}

// Nothing is copied: payload points into record and is valid only as long as it is. A record of 01
// 34 12 00 AA gives type 0x1234 and length 1.
int bridge_down_raw(const iot_msgq_record_t *record, uint16_t *type, const uint8_t **payload, int *length) {
  // Four bytes carry only the head: a frame needs at least one payload byte.
  if (record->length <= BRIDGE_RAW_HEAD || record->length > IOT_MSGQ_DATA_MAX) {
    morbex_print(1, "\n%s---%d--- raw record of %d bytes carries no payload (needs more than %d), dropped", __func__,
                 __LINE__, record->length, BRIDGE_RAW_HEAD);
    return -1;
  }
  *type = frame_type(record->data);
  *payload = record->data + BRIDGE_RAW_HEAD;
  *length = record->length - BRIDGE_RAW_HEAD;
  return 0;
}

int bridge_not_sent_ack(const char *text, iot_msgq_record_t *ack) {
  cJSON *tree = iot_json_parse(text);
  const cJSON *method = iot_json_get_object(tree, "method");
  const cJSON *trace = iot_json_get_object(tree, "traceId");
  int rc = -1;
  // cJSON_IsString is false for null as well, so a missing method and one that is not a string
  // both leave reply null and rc at -1.
  cJSON *reply = cJSON_IsString(method) ? cJSON_CreateObject() : nullptr;
  if (reply != nullptr) {
    cJSON_AddStringToObject(reply, "method", method->valuestring);
    cJSON_AddNumberToObject(reply, "code", BRIDGE_NOT_SENT_CODE);
    if (cJSON_IsString(trace) && trace->valuestring[0] != '\0') {
      cJSON_AddStringToObject(reply, "traceId", trace->valuestring);
    }
    cJSON_AddItemToObject(reply, "result", cJSON_CreateObject());
    char *printed = cJSON_PrintUnformatted(reply);
    const size_t n = printed != nullptr ? std::strlen(printed) : 0;
    // The strict bound leaves room for the NUL that the copy of n + 1 bytes includes. A reply that
    // could not be printed or is too long keeps rc at -1.
    if (n > 0 && n < IOT_MSGQ_DATA_MAX) {
      std::memcpy(ack->data, printed, n + 1);
      fill_record(ack, BRIDGE_QUEUE_JSON_UP, IOT_MSGQ_KIND_JSON, static_cast<int>(n) + 1);
      rc = 0;
    }
    cJSON_free(printed);
    cJSON_Delete(reply);
  }
  iot_json_clear(tree);
  return rc;
}

void msgq_recv_cb(const iot_msgq_record_t *record) {
  if (record == nullptr) {
    return;
  }
  if (record->kind == IOT_MSGQ_KIND_RAW) {
    uint16_t type = 0;
    const uint8_t *payload = nullptr;
    int length = 0;
    if (bridge_down_raw(record, &type, &payload, &length) != 0) {
      return;
    }
    const int rc = sdio_serial_send_ascii(type, payload, length);
    if (rc == 0) {
      morbex_print(6, "to co-processor: type 0x%04X, %d bytes from queue %d", type, length, record->src);
    } else {
      // A download request not sent is asked again by its own time-out.
      morbex_print(1, "\n%s---%d--- type 0x%04X, %d bytes from queue %d not sent to the co-processor (%s)", __func__,
                   __LINE__, type, length, record->src, not_sent_reason(rc));
    }
    return;
  }
  if (record->kind != IOT_MSGQ_KIND_JSON) {
    return;
  }
  bridge_down_text_t down;
  // Returning without a release is right here, since a failed call leaves nothing owned; the
  // reason is already logged.
  if (bridge_down_json(record, &down) != 0) {
    return;
  }
  const int rc = sdio_serial_send(down.text);
  if (rc == 0) {
    morbex_print(6, "to co-processor: %s", down.text);
  } else {
    // One line per text not sent, whatever the reason; the sender gets an error
    // acknowledgement as from the co-processor.
    static iot_msgq_record_t ack;  // bus callback thread only
    const bool answered = bridge_not_sent_ack(down.text, &ack) == 0 && iot_original_msgq_send(&ack) == 0;
    char excerpt[BRIDGE_LOG_TEXT_MAX + 1];
    log_excerpt(down.text, excerpt);
    morbex_print(1, "\n%s---%d--- text of %d bytes not sent to the co-processor (%s), %s: %s", __func__, __LINE__,
                 static_cast<int>(std::strlen(down.text)), not_sent_reason(rc),
                 answered ? "error acknowledgement sent up" : "no acknowledgement (no method)", excerpt);
  }
  // Has to come last: the send, the acknowledgement and the log lines above all read down.text,
  // which may be the printed buffer.
  bridge_down_release(&down);
}

void sdio_recv_cb(const uint8_t *bytes, int count) {
  // Reset before routing, so a frame whose content is then dropped still counts as a sign of life.
  heartbeat_lost.store(0);
  static iot_msgq_record_t record;  // receive thread only
  // Sent first, logged after: the line's write is off the message's way up.
  switch (bridge_up_route(bytes, count, &record)) {
    case BRIDGE_UP_JSON:
      iot_original_msgq_send(&record);
      morbex_print(4, "from co-processor: %s", reinterpret_cast<const char *>(record.data));
      break;
    case BRIDGE_UP_RAW:
      iot_original_msgq_send(&record);
      morbex_print(4, "from co-processor: type 0x%04X, %d bytes", frame_type(record.data), record.length);
      break;
    case BRIDGE_UP_HEARTBEAT:
    case BRIDGE_UP_DROP:
      break;
  }
}

void sdio_version_sync() {
  static iot_msgq_record_t record;  // main thread only
  char text[VERSION_TEXT_MAX];
  // n is 56 here, so the record length is 57. snprintf returns the untruncated length, so a longer
  // format must stay below VERSION_TEXT_MAX or the copy would read past text.
  const int n = std::snprintf(text, sizeof text, VERSION_FORMAT, VERSION_METHOD);
  std::memcpy(record.data, text, static_cast<size_t>(n) + 1);
  fill_record(&record, BRIDGE_QUEUE_JSON_UP, IOT_MSGQ_KIND_JSON, n + 1);
  iot_original_msgq_send(&record);
  morbex_print(6, "version request sent: %s", text);
}

// Brings the link up in stages, at most one init or reset call per tick. A fresh state has
// init_result -1, so the first tick calls init; once that returns 0, the next tick sends the
// version request and starts counting silence.
void bridge_watchdog_tick(bridge_watchdog_t *wd, const bridge_link_ops_t *ops) {
  if (wd->init_result != 0) {
    wd->init_result = ops->init();
    heartbeat_lost.store(0);
    return;
  }
  if (wd->reset_result != 0) {
    wd->reset_result = ops->reset();
    // Ticks spent on bringing the link up do not count as silence.
    heartbeat_lost.store(0);
    return;
  }
  if (wd->version_due && !wd->version_sent) {
    ops->version_sync();
    wd->version_sent = true;
  }
  // fetch_add returns the old value, hence the + 1. With no frame coming in, ten ticks raise the
  // count to 10 and the eleventh makes it 11, which is above BRIDGE_SILENT_TICKS and triggers the
  // reset.
  if (heartbeat_lost.fetch_add(1) + 1 > BRIDGE_SILENT_TICKS) {
    morbex_print(6, "no frame from the co-processor for %d ticks, rebuilding the link", BRIDGE_SILENT_TICKS + 1);
    wd->reset_result = ops->reset();
    heartbeat_lost.store(0);
    // Arms a new version request, which goes out on the first tick that finds reset_result at 0; a
    // failed reset is repeated before that.
    wd->version_due = true;
    wd->version_sent = false;
  } else {
    wd->version_due = !wd->version_sent;
  }
}
