// The console's JSON text out and the ring: outside bytes always become valid,
// escaped JSON; the ring keeps the last N and says how many a slow reader lost.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <string>

#include "event_ring.h"
#include "json_out.h"
#include "timeline_follow.h"
#include "wire_event.h"

namespace {

TEST(JsonOut, escapes_quotes_controls_and_replaces_bad_utf8) {
  struct {
    std::string in, out;
  } rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\t\x01", "\"line\\u000abreak\\u0009\\u0001\""},
      {"\x7f", "\"\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                  // cut sequence
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"<img src=x onerror=alert(1)>", "\"<img src=x onerror=alert(1)>\""},
  };
  for (const auto &r : rows) {
    std::string out;
    json_put_string(out, r.in);
    EXPECT_EQ(out, r.out) << r.in;
    cJSON *j = cJSON_Parse(out.c_str());
    EXPECT_TRUE(cJSON_IsString(j)) << out;
    cJSON_Delete(j);
  }
}

TEST(WireEvent, json_carries_the_text_as_a_string_member) {
  wire_event_t e;
  e.seq = 7;
  e.t = 1.5;
  e.wire = WIRE_BUS;
  e.dir = DIR_UP;
  e.topic = "hub/q/11/json/2";
  e.method = "reportSubdevData";
  e.text = "{\"deviceName\":\"<img src=x onerror=alert(1)>\"}";
  e.pairedWith = 3;
  e.pairMs = 2.5;
  std::string out;
  wire_event_json(e, out);
  cJSON *j = cJSON_Parse(out.c_str());
  ASSERT_NE(j, nullptr) << out;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "x")), e.text.c_str());
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "w")), "bus");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "d")), "up");
  EXPECT_EQ(cJSON_GetObjectItem(j, "p")->valueint, 3);
  cJSON_Delete(j);
}

TEST(EventRing, keeps_the_last_n_and_counts_what_a_slow_reader_lost) {
  event_ring_t r;
  event_ring_init(&r, 4);
  for (int i = 1; i <= 10; ++i) event_ring_push(&r, "{\"n\":" + std::to_string(i) + "}");
  ring_batch_t b;
  ASSERT_TRUE(event_ring_read(&r, 0, 100, 0, &b));
  EXPECT_EQ(b.lost, 6u);
  EXPECT_EQ(b.json, "[{\"n\":7},{\"n\":8},{\"n\":9},{\"n\":10}]");
  EXPECT_EQ(b.last, 10u);
  ASSERT_TRUE(event_ring_read(&r, 8, 1, 0, &b));
  EXPECT_EQ(b.lost, 0u);
  EXPECT_EQ(b.json, "[{\"n\":9}]");
  ASSERT_TRUE(event_ring_read(&r, 10, 10, 0, &b));
  EXPECT_TRUE(b.json.empty());
  // A reader that counts from an earlier run of the console starts at the oldest.
  ASSERT_TRUE(event_ring_read(&r, 500, 10, 0, &b));
  EXPECT_EQ(b.json, "[{\"n\":7},{\"n\":8},{\"n\":9},{\"n\":10}]");
  event_ring_close(&r);
  EXPECT_FALSE(event_ring_read(&r, 10, 10, 1000, &b));
}

TEST(BootSelection, the_last_committed_command_of_the_platform_log) {
  struct {
    const char *log, *want;
  } rows[] = {
      {"fw_setenv bootcmd run bootcmd_bbb\n", "bbb"},
      {"fw_setenv2 bootcmd run bootcmd_aaa\nfw_setenv bootcmd run bootcmd_aba\nreboot\n", "aba"},
      {"fw_setenv bootcmd run bootcmd_bbb\nfw_setenv bootcmd run bootcmd_aab", "aab"},  // no final newline
      {"fw_setenv2 bootcmd run bootcmd_bbb\n", ""},                                     // the fallback environment
      {"fw_setenv bootcmd run bootcmd_abc\n", ""},
      {"fw_setenv bootcmd run bootcmd_a\n", ""},
      {"fw_setenv bootcmd run bootcmd_aaaa\n", ""},
      {"fw_setenv bootcmd run bootcmd_bbb\nfw_setenv bootcmd run bootcmd_xyz\n", "bbb"},
      {"", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(committed_selection(r.log), r.want) << r.log;
}

}  // namespace
