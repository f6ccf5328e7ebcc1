// 10,000 JSON messages from the cloud through coprocsim and cobridge to queue 9,
// with 1 % of the frames corrupted on the line: every good frame is delivered
// once and in order, nothing else is.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

constexpr int MESSAGES = 10000;

std::string message(int n) {
  return R"({"method":"flood","traceId":")" + std::to_string(n) + R"(","data":{"n":)" + std::to_string(n) + "}}";
}

// The numbers of the JSON frames coprocsim corrupted ("#K", counted from 1).
std::set<int> corruptedJsonFrames(hubtest::Process &p) {
  std::set<int> k;
  const std::string out = hubtest::outputOf(p);
  const std::string key = "coprocsim: corrupted up frame type 0xB030 #";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    k.insert(atoi(out.c_str() + at + key.size()));
  }
  return k;
}

TEST(Flood, every_good_frame_once_in_order_and_nothing_else) {
  // Heartbeats every tick keep the link through the run; they are corrupted
  // at the same rate and simply missed.
  auto env = startEnv({{"--heartbeat", "3000", "--corrupt", "0.01", "--seed", "7"}, {"HUB_LOG_LEVEL=2"}});
  ASSERT_NE(env, nullptr);
  const size_t start = messagesNow(env->up).size();
  for (int n = 0; n < MESSAGES; ++n) {
    ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, message(n))) << n;
  }
  // Everything has left coprocsim once its JSON count is complete (up to two
  // minutes on a loaded machine: the count, not the clock, ends the wait).
  for (int tries = 0; statValue(coprocStats(*env), "jsonUp") < MESSAGES && tries < 1200; ++tries) {
    waitMessages(env->up, start + MESSAGES, 100);
  }
  const std::set<int> corrupted = corruptedJsonFrames(*env->hub);
  EXPECT_GT(corrupted.size(), 50u);  // about 100 at 1 %
  EXPECT_LT(corrupted.size(), 200u);
  const size_t expected = MESSAGES - corrupted.size();
  // A marker behind the flood: when it arrives, everything before it has.
  ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, R"({"method":"marker"})"));
  std::vector<hub_bus_message_t> got;
  for (int tries = 0; tries < 10; ++tries) {
    got = waitMessages(env->up, start + expected + 1, WAIT_MS);
    if (!got.empty() && got.back().payload == R"({"method":"marker"})") break;
    if (corruptedJsonFrames(*env->hub).count(MESSAGES + 1) != 0) {
      ASSERT_TRUE(publish(*env, TOPIC_CLOUD_DOWN, R"({"method":"marker"})"));  // the marker itself was hit
    }
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().payload, R"({"method":"marker"})");
  std::vector<hub_bus_message_t> flood(got.begin() + static_cast<long>(start), got.end() - 1);
  ASSERT_EQ(flood.size(), expected);
  size_t i = 0;
  for (int n = 0; n < MESSAGES; ++n) {
    if (corrupted.count(n + 1) != 0) continue;  // frame #n+1 carried message n
    ASSERT_EQ(flood[i].payload, message(n)) << "delivery " << i;
    ++i;
  }
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub).substr(0, 20000);
}

}  // namespace
