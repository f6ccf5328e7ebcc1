// JSON helpers over cJSON trees, on the bridge's own texts.
#include "iot_json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Holds one value for each case the getters tell apart: strings, an int, an object, an array, a
// number beyond int and a negative fraction.
const char *const LIST_REPLY =
    R"({"method":"getRoutineList","traceId":"1234546785","code":0,)"
    R"("result":{"routines":[{"id":0},{"id":1},{"id":2}],"name":"hub","big":1e12,"neg":-7.9}})";

struct tree_deleter {
  void operator()(cJSON *t) const { iot_json_clear(t); }
};
using tree_ptr = std::unique_ptr<cJSON, tree_deleter>;

std::string print(const cJSON *t) {
  char *s = cJSON_PrintUnformatted(t);
  std::string out = s ? s : "";
  // cJSON allocates the printed text, so it has to be freed after the copy.
  cJSON_free(s);
  return out;
}

// One lookup: the buffer size passed in, the expected return code and the text the buffer must
// hold afterwards.
struct string_case_t {
  const char *key;
  int size;
  int ok;
  const char *want;
};

}  // namespace

TEST(IotJson, parse_and_clear) {
  tree_ptr t(iot_json_parse(LIST_REPLY));
  ASSERT_TRUE(t);
  EXPECT_EQ(iot_json_parse("{\"method\":"), nullptr);
  EXPECT_EQ(iot_json_parse(""), nullptr);
  EXPECT_EQ(iot_json_parse(nullptr), nullptr);
  iot_json_clear(nullptr);
}

TEST(IotJson, get_string_table) {
  const string_case_t cases[] = {
      {"method", 32, 0, "getRoutineList"},
      {"method", 15, 0, "getRoutineList"},  // exactly fits with its NUL
      {"method", 14, 0, "getRoutineLis"},   // one short: cut, the member still exists
      {"traceId", 60, 0, "1234546785"},
      {"code", 32, -1, ""},  // a number is not a string
      {"result", 32, -1, ""},
      {"absent", 32, -1, ""},
  };
  tree_ptr t(iot_json_parse(LIST_REPLY));
  for (const auto &c : cases) {
    char buf[64];
    // The filler shows that a failed lookup still writes an empty string: without that, the
    // comparison with "" would meet '#' characters.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(iot_json_get_string(t.get(), c.key, buf, c.size), c.ok) << c.key << "/" << c.size;
    EXPECT_STREQ(buf, c.want) << c.key << "/" << c.size;
  }
  char buf[8] = "keep";
  // A null tree, a null key and a buffer with no room for even the NUL all give -1.
  EXPECT_EQ(iot_json_get_string(nullptr, "method", buf, sizeof buf), -1);
  EXPECT_EQ(iot_json_get_string(t.get(), nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(iot_json_get_string(t.get(), "method", buf, 0), -1);
}

TEST(IotJson, get_int_table) {
  tree_ptr t(iot_json_parse(LIST_REPLY));
  // Points into the tree owned by t, so it is not cleared on its own.
  const cJSON *result = iot_json_get_object(t.get(), "result");
  struct {
    const cJSON *obj;
    const char *key;
    int ok;
    int want;
  } const cases[] = {
      {t.get(), "code", 0, 0},        {result, "big", 0, INT_MAX},  // saturated
      {result, "neg", 0, -7},         {t.get(), "method", -1, 12345},
      {t.get(), "absent", -1, 12345}, {nullptr, "code", -1, 12345},
  };
  for (const auto &c : cases) {
    // 12345 marks the output as untouched: failed lookups must leave it. Of the successes, 1e12
    // exceeds int and becomes INT_MAX, while -7.9 loses its fraction and becomes -7.
    int v = 12345;
    EXPECT_EQ(iot_json_get_int(c.obj, c.key, &v), c.ok) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }
}

TEST(IotJson, get_object_and_array_size) {
  tree_ptr t(iot_json_parse(LIST_REPLY));
  cJSON *result = iot_json_get_object(t.get(), "result");
  ASSERT_NE(result, nullptr);
  cJSON *routines = iot_json_get_object(result, "routines");
  int count = -1;
  ASSERT_EQ(iot_json_get_array_size(routines, &count), 0);
  EXPECT_EQ(count, 3);
  // Reset so that the next check proves that a failed call leaves count alone; result is an
  // object, not an array.
  count = -1;
  EXPECT_EQ(iot_json_get_array_size(result, &count), -1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(iot_json_get_array_size(nullptr, &count), -1);
  EXPECT_EQ(iot_json_get_object(result, "absent"), nullptr);
  EXPECT_EQ(iot_json_get_object(nullptr, "result"), nullptr);
}

TEST(IotJson, add_int_adds_or_replaces) {
  tree_ptr t(iot_json_parse(R"({"routines":[],"total":1})"));
  ASSERT_EQ(iot_json_add_int(t.get(), "count", 3), 0);
  ASSERT_EQ(iot_json_add_int(t.get(), "total", 12), 0);
  // The replaced "total" keeps its place, while the new "count" goes to the end.
  EXPECT_EQ(print(t.get()), R"({"routines":[],"total":12,"count":3})");
  EXPECT_EQ(iot_json_add_int(nullptr, "total", 1), -1);
  // An array has no keys, so adding a named member to it is refused.
  EXPECT_EQ(iot_json_add_int(iot_json_get_object(t.get(), "routines"), "total", 1), -1);
}

TEST(IotJson, delete_index_keeps_a_window) {
  // Keep elements 3..8 of 9, deleting from the back as the bridge pages a list.
  tree_ptr t(iot_json_parse(R"({"list":[0,1,2,3,4,5,6,7,8]})"));
  cJSON *list = iot_json_get_object(t.get(), "list");
  // Going backwards keeps the indexes still to visit valid. Here 2, 1 and 0 are deleted; going
  // forwards, deleting 0 would move value 2 to index 1, and value 1 would be skipped.
  for (int i = 8; i >= 0; --i) {
    if (i < 3 || i > 8) {
      ASSERT_EQ(iot_json_delete_index(list, i), 0) << i;
    }
  }
  EXPECT_EQ(print(t.get()), R"({"list":[3,4,5,6,7,8]})");
  // Six elements remain, so index 6 is one past the end. The refused calls, including one on an
  // object, must leave the tree as it was.
  EXPECT_EQ(iot_json_delete_index(list, 6), -1);
  EXPECT_EQ(iot_json_delete_index(list, -1), -1);
  EXPECT_EQ(iot_json_delete_index(t.get(), 0), -1);
  EXPECT_EQ(print(t.get()), R"({"list":[3,4,5,6,7,8]})");
}

TEST(IotJson, delete_key) {
  tree_ptr t(iot_json_parse(R"({"deviceId":"00158d0001","unit":1})"));
  ASSERT_EQ(iot_json_delete_key(t.get(), "deviceId"), 0);
  EXPECT_EQ(print(t.get()), R"({"unit":1})");
  // The key is already gone, so deleting it again reports failure.
  EXPECT_EQ(iot_json_delete_key(t.get(), "deviceId"), -1);
  EXPECT_EQ(iot_json_delete_key(nullptr, "unit"), -1);
}
