// What cobridge cannot carry is never silent: a text for the co-processor that the
// link does not take (too long for a frame, or the link down) is answered on queue 9
// with an error acknowledgement for its method and trace id and logged once; a text
// from the cloud that does not parse is logged where it is dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_checks.h"

using namespace bridgetest;

namespace {

std::string longText(const std::string &traceId, size_t size) {
  std::string t = R"({"method":"reportSubdevData","traceId":")" + traceId + R"(","data":{"pad":")";
  t.append(size - t.size() - 3, 'x');
  return t + "\"}}";
}

std::string ackFor(const std::string &method, const std::string &traceId) {
  return R"({"method":")" + method + R"(","code":-59999999,"traceId":")" + traceId + R"(","result":{}})";
}

// The texts on queue 9 from index seen on that are not version requests.
std::vector<std::string> upSince(Env &env, size_t seen, size_t count) {
  std::vector<std::string> out;
  for (size_t want = seen + count; out.size() < count; ++want) {
    auto got = waitMessages(env.up, want);
    if (got.size() < want) {
      break;
    }
    out.clear();
    for (size_t i = seen; i < got.size(); ++i) {
      if (got[i].payload.find("\"versionReq\"") == std::string::npos) {
        out.push_back(got[i].payload);
      }
    }
  }
  return out;
}

TEST(NotSent, text_too_long_for_a_frame_is_answered_and_logged_once) {
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  const size_t seen = messagesNow(env->up).size();
  // 2037 characters fit a frame with the NUL, 2038 do not; 8191 is the bus's most.
  ASSERT_TRUE(publish(*env, TOPIC_DOWN_JSON, longText("fits", 2037)));
  ASSERT_TRUE(publish(*env, TOPIC_DOWN_JSON, longText("over", 2038)));
  ASSERT_TRUE(publish(*env, TOPIC_DOWN_JSON, longText("most", 8191)));
  EXPECT_EQ(upSince(*env, seen, 2),
            (std::vector<std::string>{ackFor("reportSubdevData", "over"), ackFor("reportSubdevData", "most")}));
  auto cloud = waitMessages(env->cloud, 1);
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].payload, longText("fits", 2037));
  // The line follows the acknowledgement: wait for it, then there is no other.
  const std::string line = "not sent to the co-processor (too long for a frame)";
  EXPECT_TRUE(waitOutputCount(*env->hub, line, 2)) << hubtest::outputOf(*env->hub);
  EXPECT_EQ(countOutput(*env->hub, line), 2);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

TEST(NotSent, texts_while_the_link_is_down_are_answered) {
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  expectTrafficBothWays(*env, "before");
  const size_t seen = messagesNow(env->up).size();
  // The pty goes: the first write fails and takes the link down, the next ones
  // find it down, until the rebuild finds the new pty.
  ASSERT_TRUE(control(*env, "vanish", "60000"));
  std::vector<std::string> expect;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "down-" + std::to_string(i);
    ASSERT_TRUE(
        publish(*env, TOPIC_DOWN_JSON, R"({"method":"reportSubdevStatus","traceId":")" + id + R"(","data":{}})"));
    expect.push_back(ackFor("reportSubdevStatus", id));
  }
  EXPECT_EQ(upSince(*env, seen, expect.size()), expect);
  EXPECT_TRUE(waitOutputCount(*env->hub, "not sent to the co-processor", 5)) << hubtest::outputOf(*env->hub);
  EXPECT_EQ(countOutput(*env->hub, "not sent to the co-processor"), 5);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

TEST(NotSent, cloud_text_that_does_not_parse_is_logged_where_it_is_dropped) {
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  const size_t seen = messagesNow(env->up).size();
  ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, R"({"method":"getSubdevData","traceId":"broken","data":{})"));
  ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, R"({"traceId":"nomethod","data":{}})"));
  const std::string tail = R"({"method":"setTempUnit","traceId":"after","data":{}})";
  ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, tail));
  EXPECT_EQ(upSince(*env, seen, 1), std::vector<std::string>{tail}) << "the broken texts reach no queue";
  EXPECT_TRUE(hubtest::waitOutput(
      *env->hub, R"(from the co-processor does not parse, dropped: {"method":"getSubdevData","traceId":"broken")",
      WAIT_MS))
      << hubtest::outputOf(*env->hub);
  EXPECT_TRUE(hubtest::waitOutput(*env->hub, R"(has no "method", dropped: {"traceId":"nomethod")", WAIT_MS));
  // Bounded: a long broken text shows only its first bytes.
  ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, R"({"method":"x","pad":")" + std::string(2000, 'y')));
  ASSERT_TRUE(hubtest::waitOutput(*env->hub, R"(dropped: {"method":"x","pad":"yyy)", WAIT_MS));
  EXPECT_EQ(hubtest::outputOf(*env->hub).find(std::string(100, 'y')), std::string::npos);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

}  // namespace
