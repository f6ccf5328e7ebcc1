// Paging of the schedule, routine and device list replies, as a table. The first
// test runs before any request has been seen in this process.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bridge.h"
#include "iot_json.h"
#include "paging.h"

namespace {

// Numbers the elements from 0, so an id is also the element's place in the full list and shows
// which part a cut kept. With n = 2 the text is [{"id":0},{"id":1}], with n = 0 it is [].
std::string id_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  }
  return s + "]";
}

// total_member goes in front of the list, so it must bring its own trailing comma, as in
// "total":9, and an empty string leaves the member out. The total stated is independent of
// elements, which lets a row make the two disagree.
std::string schedule_reply(const std::string &total_member, int elements) {
  return "{\"method\":\"getTsScheduleList\",\"traceId\":\"77\",\"code\":0,\"result\":{" + total_member +
         "\"scheduleList\":" + id_list(elements) + "}}";
}

// Carries no total of its own: the routine rows expect the trimming to add one.
std::string routine_reply(int elements) {
  return "{\"method\":\"getRoutineList\",\"traceId\":\"78\",\"code\":0,\"result\":{\"routines\":" + id_list(elements) +
         "}}";
}

// Devices of exactly `size` printed characters each, ids from first on.
std::string device_list(int first, int n, int size = 200) {
  std::string s = "[";
  for (int i = first; i < first + n; ++i) {
    std::string head = "{\"id\":" + std::to_string(i) + ",\"pad\":\"";
    // The padding fills what the head and the closing two characters leave: for id 0 the head
    // takes 15, so 183 times 'p' makes 200. A two-digit id gets one 'p' less. size must be at
    // least the head plus 2, or the unsigned subtraction wraps.
    s += (i > first ? "," : "") + head + std::string(static_cast<size_t>(size) - head.size() - 2, 'p') + "\"}";
  }
  return s + "]";
}

// Here total_member follows the list, so it must begin with a comma, unlike the one in
// schedule_reply.
std::string subdev_reply(const std::string &list, const std::string &total_member = "") {
  return "{\"method\":\"getSubdevData\",\"traceId\":\"79\",\"code\":0,\"result\":{\"deviceList\":" + list +
         total_member + "}}";
}

// Gives the ids in list order. A list that is missing or not an array gives an empty vector, the
// same as an empty list, so the rows tell these cases apart by action and total. An element
// without a readable id shows up as -1.
std::vector<int> ids(const cJSON *tree, const char *list) {
  std::vector<int> out;
  const cJSON *arr = iot_json_get_object(iot_json_get_object(tree, "result"), list);
  int n = 0;
  if (iot_json_get_array_size(arr, &n) != 0) {
    return out;
  }
  for (int i = 0; i < n; ++i) {
    int v = -1;
    iot_json_get_int(cJSON_GetArrayItem(arr, i), "id", &v);
    out.push_back(v);
  }
  return out;
}

// Both ends are included: range(7, 8) is {7, 8}. With hi below lo the result is empty.
std::vector<int> range(int lo, int hi) {
  std::vector<int> v;
  for (int i = lo; i <= hi; ++i) {
    v.push_back(i);
  }
  return v;
}

// One reply and what trimming must make of it: the action returned, the ids left in the tree and
// the total left in the tree.
struct Row {
  const char *name;
  std::string reply;
  int32_t index;
  paging_action_t action;
  std::vector<int> kept;  // ids left in the list
  int total;              // "result"."total" afterwards, -1 for none
};

// Trims a freshly parsed reply and checks the same tree afterwards, since the cut is made in
// place. A reply that doesn't parse ends only this row, and the caller's loop goes on to the next.
void run(const Row &r, const char *list) {
  SCOPED_TRACE(r.name);
  cJSON *tree = iot_json_parse(r.reply.c_str());
  ASSERT_NE(tree, nullptr);
  char method[BRIDGE_METHOD_DOWN_MAX];
  iot_json_get_string(tree, "method", method, sizeof method);
  // All three indexes get the row's value, so one helper serves each of the list methods.
  EXPECT_EQ(paging_trim_reply(tree, method, {r.index, r.index, r.index}), r.action);
  EXPECT_EQ(ids(tree, list), r.kept);
  // Stays at -1 when there is no total or it isn't a number, which is what Row expects for none.
  int total = -1;
  iot_json_get_int(iot_json_get_object(tree, "result"), "total", &total);
  EXPECT_EQ(total, r.total);
  iot_json_clear(tree);
}

TEST(Paging, reply_before_any_request_uses_index_zero) {
  // The indexes are shared by the whole process, and requests_remember_their_index changes them.
  // This test therefore has to stay ahead of it; the assertions stop it at once if an index has
  // already been set.
  ASSERT_EQ(schedule_index.load(), 0);
  ASSERT_EQ(routine_index.load(), 0);
  ASSERT_EQ(subdev_index.load(), 0);
  // Zeroed, so the byte after the copied text is already the NUL that length counts below.
  iot_msgq_record_t rec{};
  const std::string text = schedule_reply("\"total\":9,", 9);
  rec.kind = IOT_MSGQ_KIND_JSON;
  rec.length = static_cast<int>(text.size()) + 1;
  std::copy(text.begin(), text.end(), rec.data);
  bridge_down_text_t down;
  // A cut reply is printed anew and down holds that text, so it is parsed before the release. The
  // parsed tree is separate and is cleared by itself.
  ASSERT_EQ(bridge_down_json(&rec, &down), 0);
  cJSON *tree = iot_json_parse(down.text);
  EXPECT_EQ(ids(tree, "scheduleList"), range(0, 5));
  iot_json_clear(tree);
  bridge_down_release(&down);

  const std::string routines = routine_reply(12);
  rec.length = static_cast<int>(routines.size()) + 1;
  std::copy(routines.begin(), routines.end(), rec.data);
  // The record is used a second time, so the NUL is written here and doesn't depend on what the
  // first reply left behind.
  rec.data[routines.size()] = 0;
  ASSERT_EQ(bridge_down_json(&rec, &down), 0);
  tree = iot_json_parse(down.text);
  EXPECT_EQ(ids(tree, "routines"), range(0, 4));
  iot_json_clear(tree);
  bridge_down_release(&down);
}

TEST(Paging, schedule_rows) {
  // The window is six elements from index on, and it applies only when total is a number above 6.
  // Index 3 of 9 keeps 3 to 8; index 7 keeps 7 and 8. A negative index isn't raised to 0 here: -2
  // covers -2 to 3, of which 0 to 3 exist. The list's real size bounds the window whatever total
  // says, and total itself stays as the service gave it, 1e300 being read as INT_MAX.
  const std::vector<Row> rows = {
      {"total 6 goes down unchanged, index 3 or not", schedule_reply("\"total\":6,", 6), 3, PAGING_SEND_TEXT,
       range(0, 5), 6},
      {"total 9 after index 3 keeps 3 to 8", schedule_reply("\"total\":9,", 9), 3, PAGING_SEND_TREE, range(3, 8), 9},
      {"total 9 from index 0", schedule_reply("\"total\":9,", 9), 0, PAGING_SEND_TREE, range(0, 5), 9},
      {"last window is short", schedule_reply("\"total\":9,", 9), 7, PAGING_SEND_TREE, range(7, 8), 9},
      {"index past the end leaves none", schedule_reply("\"total\":9,", 9), 9, PAGING_SEND_TREE, {}, 9},
      {"total above the list is bounded by the list", schedule_reply("\"total\":100,", 9), 3, PAGING_SEND_TREE,
       range(3, 8), 100},
      {"huge total does not loop for ever", schedule_reply("\"total\":2147483647,", 9), 3, PAGING_SEND_TREE,
       range(3, 8), INT_MAX},
      {"total beyond int range", schedule_reply("\"total\":1e300,", 8), 2, PAGING_SEND_TREE, range(2, 7), INT_MAX},
      {"total below the list still pages the whole list", schedule_reply("\"total\":7,", 20), 0, PAGING_SEND_TREE,
       range(0, 5), 7},
      {"negative total goes down unchanged", schedule_reply("\"total\":-5,", 9), 3, PAGING_SEND_TEXT, range(0, 8), -5},
      {"absent total goes down unchanged", schedule_reply("", 9), 3, PAGING_SEND_TEXT, range(0, 8), -1},
      {"total as text goes down unchanged", schedule_reply("\"total\":\"9\",", 9), 3, PAGING_SEND_TEXT, range(0, 8),
       -1},
      {"index near INT32_MAX does not wrap", schedule_reply("\"total\":9,", 9), INT32_MAX, PAGING_SEND_TREE, {}, 9},
      {"negative index keeps the front", schedule_reply("\"total\":9,", 9), -2, PAGING_SEND_TREE, range(0, 3), 9},
      {"no list", "{\"method\":\"getTsScheduleList\",\"result\":{\"total\":9}}", 3, PAGING_SEND_TREE, {}, 9},
      {"list not an array",
       "{\"method\":\"getTsScheduleList\",\"result\":{\"total\":9,\"scheduleList\":{}}}",
       3,
       PAGING_SEND_TREE,
       {},
       9},
      {"no result", "{\"method\":\"getTsScheduleList\"}", 3, PAGING_SEND_TEXT, {}, -1},
  };
  for (const Row &r : rows) {
    run(r, "scheduleList");
  }
}

TEST(Paging, routine_rows) {
  // The window is five, and it is the number of elements that decides on a cut: 5 with index 3
  // stay whole, 12 with index 10 keep 10 and 11. The total is the count before the cut and
  // replaces one already there. A missing list counts as 0, and without a result the total has no
  // place to go, yet the tree is still sent.
  const std::vector<Row> rows = {
      {"3 routines: total 3 added, all kept", routine_reply(3), 0, PAGING_SEND_TREE, range(0, 2), 3},
      {"12 routines after index 10 keep 10 and 11", routine_reply(12), 10, PAGING_SEND_TREE, range(10, 11), 12},
      {"5 routines are not cut", routine_reply(5), 3, PAGING_SEND_TREE, range(0, 4), 5},
      {"6 routines from index 0", routine_reply(6), 0, PAGING_SEND_TREE, range(0, 4), 6},
      {"no routines: total 0", "{\"method\":\"getRoutineList\",\"result\":{}}", 0, PAGING_SEND_TREE, {}, 0},
      {"a total of the service is replaced",
       "{\"method\":\"getRoutineList\",\"result\":{\"total\":99,\"routines\":" + id_list(2) + "}}", 0, PAGING_SEND_TREE,
       range(0, 1), 2},
      {"no result: nothing to add to", "{\"method\":\"getRoutineList\"}", 0, PAGING_SEND_TREE, {}, -1},
  };
  for (const Row &r : rows) {
    run(r, "routines");
  }
}

// 88 characters around the list and 200 per device with its comma between: nine fit
// 2037 (88 + 9 * 200 + 8 = 1896), ten do not (2097).
constexpr int DEVICES_PER_FRAME = 9;

TEST(Paging, device_list_rows) {
  // The window is set by printed size, not by a fixed count; the 88 characters include the list's
  // brackets and a two-digit total. Without a total from the service, index counts from the front
  // of the list. With one, the list already starts at the index asked: devices 12 to 39 with index
  // 12 keep 12 to 20, where skipping 12 again would begin at 24. The mixed row joins two devices
  // of 200 (401 characters with their comma) and one of 2100, which can't fit even alone.
  const std::vector<Row> rows = {
      {"40 devices from index 0: the first window", subdev_reply(device_list(0, 40)), 0, PAGING_SEND_TREE,
       range(0, DEVICES_PER_FRAME - 1), 40},
      {"40 devices after index 30", subdev_reply(device_list(0, 40)), 30, PAGING_SEND_TREE,
       range(30, 30 + DEVICES_PER_FRAME - 1), 40},
      {"last window is short", subdev_reply(device_list(0, 40)), 38, PAGING_SEND_TREE, range(38, 39), 40},
      {"index at the end leaves none", subdev_reply(device_list(0, 40)), 40, PAGING_SEND_TREE, {}, 40},
      {"index far past the end", subdev_reply(device_list(0, 40)), INT32_MAX, PAGING_SEND_TREE, {}, 40},
      {"negative index reads as 0", subdev_reply(device_list(0, 40)), -7, PAGING_SEND_TREE,
       range(0, DEVICES_PER_FRAME - 1), 40},
      {"a list that fits is kept whole, total added", subdev_reply(device_list(0, 3)), 0, PAGING_SEND_TREE, range(0, 2),
       3},
      {"nine of 200 fit exactly", subdev_reply(device_list(0, DEVICES_PER_FRAME)), 0, PAGING_SEND_TREE,
       range(0, DEVICES_PER_FRAME - 1), DEVICES_PER_FRAME},
      {"empty list: total 0", subdev_reply("[]"), 0, PAGING_SEND_TREE, {}, 0},
      {"paged by the service (total given): starts at the index asked",
       subdev_reply(device_list(12, 28), ",\"total\":40"), 12, PAGING_SEND_TREE, range(12, 12 + DEVICES_PER_FRAME - 1),
       40},
      {"a device too large for a frame ends the window",
       subdev_reply(device_list(0, 3, 2100)),
       0,
       PAGING_SEND_TREE,
       {},
       3},
      {"one too large after some that fit",
       subdev_reply("[" + device_list(0, 2).substr(1, 401) + "," + device_list(2, 1, 2100).substr(1)), 0,
       PAGING_SEND_TREE, range(0, 1), 3},
      {"list not an array goes down unchanged", subdev_reply("{}"), 0, PAGING_SEND_TEXT, {}, -1},
      {"no list goes down unchanged", "{\"method\":\"getSubdevData\",\"result\":{}}", 0, PAGING_SEND_TEXT, {}, -1},
      {"no result goes down unchanged", "{\"method\":\"getSubdevData\",\"code\":-1}", 0, PAGING_SEND_TEXT, {}, -1},
  };
  for (const Row &r : rows) {
    run(r, "deviceList");
    // Whatever was kept, the reply fits one frame.
    cJSON *tree = iot_json_parse(r.reply.c_str());
    // The tree in run is already cleared, so the reply is parsed and trimmed once more to measure
    // it.
    paging_trim_reply(tree, "getSubdevData", {0, 0, r.index});
    char *printed = cJSON_PrintUnformatted(tree);
    // Measured without the ending NUL, and a text of exactly the maximum passes. Rows that go down
    // unchanged are checked too.
    EXPECT_LE(std::string(printed).size(), static_cast<size_t>(PAGING_SUBDEV_TEXT_MAX)) << r.name;
    cJSON_free(printed);
    iot_json_clear(tree);
  }
}

TEST(Paging, other_methods_go_down_unchanged) {
  // This reply would be cut to 3 to 8 under getTsScheduleList, so only the method name keeps it
  // whole. An empty and a null name must be accepted as well.
  cJSON *tree = iot_json_parse(schedule_reply("\"total\":9,", 9).c_str());
  EXPECT_EQ(paging_trim_reply(tree, "getTsSchedule", {3, 3, 3}), PAGING_SEND_TEXT);
  EXPECT_EQ(paging_trim_reply(tree, "", {3, 3, 3}), PAGING_SEND_TEXT);
  EXPECT_EQ(paging_trim_reply(tree, nullptr, {3, 3, 3}), PAGING_SEND_TEXT);
  // One tree went through all three calls, so a change by any of them shows here.
  EXPECT_EQ(ids(tree, "scheduleList"), range(0, 8));
  iot_json_clear(tree);
}

// A request and the values all three indexes must hold after it, not only the one it addresses.
struct RequestRow {
  const char *text;
  int32_t schedule;
  int32_t routine;
  int32_t subdev;
};

TEST(Paging, requests_remember_their_index) {
  // The rows form one sequence, each starting from the indexes the row before left, so their order
  // matters. The first also needs routine and subdev still at 0. A schedule or routine request
  // without a numeric index keeps the old value, while a device request without one goes back to
  // 0: 9, then "4" as text gives 0, then 4, then no index gives 0 again.
  const RequestRow rows[] = {
      {"{\"method\":\"getTsScheduleList\",\"data\":{\"index\":3}}", 3, 0, 0},
      {"{\"method\":\"getRoutineList\",\"data\":{\"index\":10}}", 3, 10, 0},
      {"{\"method\":\"getRoutineList\",\"data\":{}}", 3, 10, 0},
      {"{\"method\":\"getRoutineList\"}", 3, 10, 0},
      {"{\"method\":\"getTsScheduleList\",\"data\":{\"index\":\"7\"}}", 3, 10, 0},
      {"{\"method\":\"getSomething\",\"data\":{\"index\":5}}", 3, 10, 0},
      {"{\"method\":\"getSubdevData\",\"data\":{\"index\":9}}", 3, 10, 9},
      {"{\"method\":\"getSubdevData\",\"data\":{\"index\":\"4\"}}", 3, 10, 0},
      {"{\"method\":\"getSubdevData\",\"data\":{\"index\":4}}", 3, 10, 4},
      {"{\"method\":\"getSubdevData\",\"data\":{}}", 3, 10, 0},
      {"{\"method\":\"getTsScheduleList\",\"data\":{\"index\":0}}", 0, 10, 0},
  };
  for (const RequestRow &r : rows) {
    cJSON *tree = iot_json_parse(r.text);
    // Ends the whole test, since the later rows build on this one having been applied.
    ASSERT_NE(tree, nullptr) << r.text;
    char method[BRIDGE_METHOD_UP_MAX];
    iot_json_get_string(tree, "method", method, sizeof method);
    sdio_msg_method_check(tree, method);
    EXPECT_EQ(schedule_index.load(), r.schedule) << r.text;
    EXPECT_EQ(routine_index.load(), r.routine) << r.text;
    EXPECT_EQ(subdev_index.load(), r.subdev) << r.text;
    iot_json_clear(tree);
  }
}

}  // namespace
