// Paging of the three long list replies on their way down to the co-processor. The
// co-processor asks for a list from "data"."index" on; the owning service answers
// with the whole list; the bridge cuts the reply to the window the co-processor can
// take: six schedules of "getTsScheduleList", five routines of "getRoutineList",
// and as many devices of "getSubdevData" as fit one frame.
//
// The remembered indexes are written by the receive thread (requests going up) and
// read by the bus callback thread (replies going down): atomic words, no lock.
// The trimming itself is pure and works on the caller's cJSON tree.
#pragma once

#include <atomic>
#include <cstdint>

#include <cjson/cJSON.h>

inline constexpr int PAGING_SCHEDULE_WINDOW = 6;
inline constexpr int PAGING_ROUTINE_WINDOW = 5;
// A getSubdevData window and the rest of its reply, printed, fit one JSON frame's
// payload with the text's NUL.
inline constexpr int PAGING_SUBDEV_TEXT_MAX = 2037;

extern std::atomic<int32_t> schedule_index;
extern std::atomic<int32_t> routine_index;
extern std::atomic<int32_t> subdev_index;

// What to send down for a reply after paging_trim_reply.
enum paging_action_t {
  PAGING_SEND_TEXT,  // the received text, unchanged
  PAGING_SEND_TREE,  // the tree, printed unformatted
};

// For a "getRoutineList", "getTsScheduleList" or "getSubdevData" request going up:
// remembers its "data"."index" when present (a getSubdevData without one: 0).
// Other methods change nothing.
void sdio_msg_method_check(const cJSON *tree, const char *method);

// Cuts a list reply in place to the window from the given first index.
// "getTsScheduleList": with "result"."total" above 6, every element of
// "result"."scheduleList" outside index .. index + 5 is deleted. "getRoutineList":
// "result" gains "total" = the routines' count, and with more than 5 every routine
// outside index .. index + 4 is deleted. Deletion only ever runs over the array's
// real elements, whatever "total" claims. "getSubdevData": a "result"."deviceList"
// without "total" is the whole list: "total" = its count is added and the devices
// before subdev_first (a negative one reads as 0) are deleted; with "total" the
// service has paged it already and it starts at the index asked. Then the devices
// from the front are kept as long as the printed reply stays within
// PAGING_SUBDEV_TEXT_MAX characters (at least none: a device too large for a frame
// ends the window, logged).
struct paging_first_t {
  int32_t schedule;
  int32_t routine;
  int32_t subdev;
};
paging_action_t paging_trim_reply(cJSON *tree, const char *method, const paging_first_t &first);
