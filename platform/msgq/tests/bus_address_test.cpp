// Topics and bus addresses: tables of texts as they appear on the broker and in
// HUB_BUS_URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus_topic.h"
#include "bus_url.h"

namespace {

// One topic and the code bus_topic_parse must return for it; want is read only when ok is 0.
struct topic_case_t {
  const char *topic;
  int ok;
  bus_topic_t want;
};

// The rows with 2147483647 and 2147483648 pin the largest id. Both have ten digits, so only the
// comparison with INT32_MAX separates them. Most refused rows break a single rule, such as a sign,
// a leading zero, upper case or an extra level.
constexpr topic_case_t TOPIC_CASES[] = {
    {"hub/q/11/json/2", 0, {11, 0, 2}},
    {"hub/q/12/raw/11", 0, {12, 1, 11}},
    {"hub/q/9/json/11", 0, {9, 0, 11}},
    {"hub/q/0/raw/0", 0, {0, 1, 0}},
    {"hub/q/2147483647/json/2147483647", 0, {2147483647, 0, 2147483647}},
    {"hub/q/2147483648/json/1", -1, {}},
    {"hub/q/12/raw/011", -1, {}},
    {"hub/q/+12/raw/1", -1, {}},
    {"hub/q/12/RAW/11", -1, {}},
    {"hub/q/12/text/11", -1, {}},
    {"hub/q/12/raw/11/extra", -1, {}},
    {"hub/q/12/raw/", -1, {}},
    {"hub/q/12/raw", -1, {}},
    {"hub/q//raw/11", -1, {}},
    {"hub/x/12/raw/11", -1, {}},
    {"other/q/12/raw/11", -1, {}},
    {"", -1, {}},
};

}  // namespace

TEST(BusTopic, parse_table) {
  for (const auto &c : TOPIC_CASES) {
    // No successful parse yields -7, so a write to got on a refused topic would show.
    bus_topic_t got = {-7, -7, -7};
    ASSERT_EQ(bus_topic_parse(c.topic, &got), c.ok) << c.topic;
    if (c.ok == 0) {
      EXPECT_EQ(got.dest, c.want.dest) << c.topic;
      EXPECT_EQ(got.kind, c.want.kind) << c.topic;
      EXPECT_EQ(got.src, c.want.src) << c.topic;
      char back[BUS_TOPIC_MAX];
      // The assertion stops the test before back, unset after a failed format, is read as a
      // string.
      ASSERT_GT(bus_topic_format(back, sizeof back, got.dest, got.kind, got.src), 0);
      EXPECT_STREQ(back, c.topic) << "format is the inverse of parse";
    } else {
      EXPECT_EQ(got.dest, -7) << c.topic << ": output untouched";
    }
  }
}

TEST(BusTopic, format_refuses_what_no_topic_names) {
  char buf[BUS_TOPIC_MAX];
  EXPECT_EQ(bus_topic_format(buf, sizeof buf, -1, 0, 2), -1);
  EXPECT_EQ(bus_topic_format(buf, sizeof buf, 11, 0, -2), -1);
  // Kinds are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(bus_topic_format(buf, sizeof buf, 11, 2, 2), -1);
  // "hub/q/11/json/2" takes 15 characters and a NUL. The ids and kind are valid here, so the
  // refusal can only come from the size of 8.
  EXPECT_EQ(bus_topic_format(buf, 8, 11, 0, 2), -1);
}

TEST(BusTopic, filters_of_text_and_record_queues) {
  char buf[BUS_TOPIC_MAX];
  ASSERT_GT(bus_topic_filter(buf, sizeof buf, 7, true), 0);
  EXPECT_STREQ(buf, "hub/q/7/json/+");
  ASSERT_GT(bus_topic_filter(buf, sizeof buf, 12, false), 0);
  EXPECT_STREQ(buf, "hub/q/12/+/+");
}

namespace {

// One address and its expected parse. A null url is a case of its own; host, port and tcp are
// compared only when ok is 0.
struct url_case_t {
  const char *url;
  int ok;
  const char *host;
  int port;
  bool tcp;
};

constexpr url_case_t URL_CASES[] = {
    {nullptr, 0, "/run/hub/bus.sock", 0, false},
    {"", 0, "/run/hub/bus.sock", 0, false},
    {"unix:/tmp/b/bus.sock", 0, "/tmp/b/bus.sock", 0, false},
    {"mqtt://127.0.0.1:1883", 0, "127.0.0.1", 1883, true},
    {"mqtt://localhost:65535", 0, "localhost", 65535, true},
    {"mqtt://localhost", 0, "localhost", 1883, true},
    {"mqtt://[::1]:2000", 0, "::1", 2000, true},
    {"mqtt://host:0", -1, nullptr, 0, false},
    {"mqtt://host:65536", -1, nullptr, 0, false},
    {"mqtt://host:12x", -1, nullptr, 0, false},
    {"mqtt://host:", -1, nullptr, 0, false},
    {"mqtt://:1883", -1, nullptr, 0, false},
    {"mqtt://host/path:1883", -1, nullptr, 0, false},
    {"mqtt://[::1", -1, nullptr, 0, false},
    {"unix:", -1, nullptr, 0, false},
    {"tcp://host:1883", -1, nullptr, 0, false},
    {"/run/hub/bus.sock", -1, nullptr, 0, false},
};

}  // namespace

TEST(BusUrl, parse_table) {
  for (const auto &c : URL_CASES) {
    bus_url_t got;
    // The filler keeps stack bytes that happen to be zero from passing for a parsed port 0 or a
    // false tcp.
    std::memset(&got, 0x5a, sizeof got);
    ASSERT_EQ(bus_url_parse(c.url, &got), c.ok) << (c.url ? c.url : "(null)");
    if (c.ok == 0) {
      EXPECT_STREQ(got.host, c.host) << c.url;
      EXPECT_EQ(got.port, c.port) << c.url;
      EXPECT_EQ(got.tcp, c.tcp) << c.url;
    }
  }
}

TEST(BusUrl, socket_path_must_fit_sockaddr) {
  // The path is "/" plus 106 letters, 107 bytes, which fills the 108-byte host with its NUL. One
  // more letter must be refused, not cut, since a cut path would name another socket.
  std::string longest = "unix:/" + std::string(BUS_HOST_MAX - 2, 'p');
  std::string tooLong = longest + "p";
  bus_url_t got;
  EXPECT_EQ(bus_url_parse(longest.c_str(), &got), 0);
  EXPECT_EQ(std::strlen(got.host), BUS_HOST_MAX - 1);
  EXPECT_EQ(bus_url_parse(tooLong.c_str(), &got), -1);
}
