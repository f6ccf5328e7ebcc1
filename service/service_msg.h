// Service message record and result codes shared by the bus services.
// service_msg_t carries every request, answer and notification through the service
// framework; the result codes are what every framework and handler function returns
// and what error acknowledgements carry in "code".
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "obj_model_decl.h"

inline constexpr int SERVICE_TEXT_LEN = 40;      // bound of every text field
inline constexpr int SERVICE_TRACE_ID_MAX = 35;  // characters of a traceId

struct service_msg_t {
  char traceId[SERVICE_TEXT_LEN];
  int64_t timeMs;  // creation time of locally made records
  char method[SERVICE_TEXT_LEN];
  char srcDeviceId[SERVICE_TEXT_LEN];  // hub node, locally made records
  char srcModel[SERVICE_TEXT_LEN];
  char subDeviceId[SERVICE_TEXT_LEN];
  char deviceModel[SERVICE_TEXT_LEN];
  char service[SERVICE_TEXT_LEN];  // name the model entry is looked up under
  cJSON *data;                     // owned: copy of the request's "data"
  cJSON *result;                   // borrowed: an answer's "result" or a notification's payload
};

// Result codes.
inline constexpr int SERVICE_OK = 0;
inline constexpr int SERVICE_ERR_PARAM = -50000001;        // null argument, no JSON object, missing device or entry
inline constexpr int SERVICE_ERR_PARSE = -50000041;        // a required member is missing
inline constexpr int SERVICE_ERR_ZBNET_BUILD = -50000042;  // a Zigbee network request cannot be built
inline constexpr int SERVICE_ERR_NO_METHOD = -50382000;    // no model has this method
inline constexpr int SERVICE_ERR_NO_DEVICE = -50382002;    // the model has no device for the message
inline constexpr int SERVICE_ERR_NO_TIMER = -50382005;     // no pending timer waits for this answer
inline constexpr int SERVICE_ERR_BUSY = -53002009;         // the addressed service is busy
inline constexpr int SERVICE_ERR_OTHER = -59999999;        // allocation, missing entry on time-out, missing payload

// Events passed to model entries.
inline constexpr int SERVICE_EVENT_EXECUTE = 1;       // execute the request / build and send it / process the message
inline constexpr int SERVICE_EVENT_ANSWER = 2;        // completion data or the answer arrived
inline constexpr int SERVICE_EVENT_TIMEOUT = 3;       // its time-out expired
inline constexpr int SERVICE_EVENT_DONE_ANSWER = 5;   // request finished after an answer
inline constexpr int SERVICE_EVENT_DONE_TIMEOUT = 6;  // request finished after a time-out

// Failure texts of the level-1 log lines.
inline constexpr const char *SERVICE_LOG_NULL_PARAM = "null param";
inline constexpr const char *SERVICE_LOG_GET_ENTRY = "get entry fail";
inline constexpr const char *SERVICE_LOG_PARSE_JSON = "parse json fail";
inline constexpr const char *SERVICE_LOG_CREATE_JSON = "create json fail";
inline constexpr const char *SERVICE_LOG_MEM_ALLOC = "mem alloc fail";
inline constexpr const char *SERVICE_LOG_ADD_TIMER = "add timer error";

// The hub's own device (model "hub_ds"), set at start-up; locally made records take
// their source from it. Null until then.
extern device_node_t *p_gw_node;

// Logs "\n<func>---<line>--- <message>" at level 1; line defaults to the caller's.
// __builtin_LINE() rather than std::source_location: clang 14 with libstdc++ 12 (the
// fuzz build) has no std::source_location; both compilers give the caller's line.
void service_log_fail(const char *func, const char *message, int line = __builtin_LINE());

// Copies src into a text field with the 40-byte bound (null empties it).
void service_copy_text(char (&dst)[SERVICE_TEXT_LEN], const char *src);

// A zero-filled heap record, or null.
service_msg_t *service_msg_new();
// Releases a heap record and its owned data (result is borrowed and left alone). Accepts null.
void service_msg_free(service_msg_t *record);

// The hub node. A newly set p_gw_node counts while it is a node of the device table,
// and its model and id are taken then; from there on the hub is the table node with
// that id (p_gw_node follows it), so a device that reuses the address of a node freed
// by zonekeeper_factory never passes for the hub. Null when unset or absent.
device_node_t *service_gw_node();

// Stamps a locally made record: timeMs = now, traceId = that time as "%lld", and the
// source fields from the hub node when service_gw_node() has one.
void service_msg_stamp_local(service_msg_t *record);
