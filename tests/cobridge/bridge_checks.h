// Checks shared by the bridge's end-to-end tests (GoogleTest expectations).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bridge_env.h"

namespace bridgetest {

// A JSON text from the cloud reaches queue 9 and one from the bus the cloud.
inline void expectTrafficBothWays(Env &env, const std::string &tag) {
  const size_t up = messagesNow(env.up).size(), cloud = messagesNow(env.cloud).size();
  const std::string fromCloud = R"({"method":"fromCloud","traceId":")" + tag + "\"}";
  const std::string fromBus = R"({"method":"fromBus","traceId":")" + tag + "\"}";
  ASSERT_TRUE(publish(env, TOPIC_CLOUD_DOWN, fromCloud));
  ASSERT_TRUE(publish(env, TOPIC_DOWN_JSON, fromBus));
  auto gotUp = waitMessages(env.up, up + 1);
  auto gotCloud = waitMessages(env.cloud, cloud + 1);
  ASSERT_GT(gotUp.size(), up);
  ASSERT_GT(gotCloud.size(), cloud);
  EXPECT_EQ(gotUp.back().payload, fromCloud);
  EXPECT_EQ(gotCloud.back().payload, fromBus);
}

}  // namespace bridgetest
