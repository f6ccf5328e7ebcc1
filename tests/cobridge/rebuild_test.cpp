// cobridge's watchdog against coprocsim, time-scaled (a tick is 300 ms): the version
// request once after start and once after each rebuild, no rebuild while frames
// come, a rebuild when the co-processor falls silent.
#include <gtest/gtest.h>

#include <string>

#include "bridge_checks.h"

using namespace bridgetest;

namespace {

constexpr const char *REBUILD_LINE = "rebuilding the link";
constexpr const char *LINK_UP_LINE = "link up on /dev/esps0";

TEST(Rebuild, version_request_once_after_start_and_once_after_each_rebuild) {
  // A heartbeat every tick: the link stays as it is.
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  ASSERT_TRUE(waitHeartbeats(*env, 15));  // 15 ticks, more than the eleven of a rebuild
  EXPECT_EQ(versionRequests(*env), 1u);
  EXPECT_EQ(countOutput(*env->hub, REBUILD_LINE), 0);

  // Silent: each eleven ticks without a frame rebuild the link, and each
  // rebuild brings one version request.
  ASSERT_TRUE(control(*env, "silent", "1"));
  ASSERT_TRUE(waitOutputCount(*env->hub, REBUILD_LINE, 2));
  ASSERT_TRUE(waitVersionRequests(*env, 3));
  ASSERT_TRUE(control(*env, "silent", "0"));
  ASSERT_TRUE(waitHeartbeats(*env, 15));
  const int rebuilds = countOutput(*env->hub, REBUILD_LINE);
  EXPECT_GE(rebuilds, 2);
  EXPECT_EQ(countOutput(*env->hub, LINK_UP_LINE), rebuilds + 1);
  EXPECT_EQ(versionRequests(*env), static_cast<size_t>(rebuilds) + 1);
  expectTrafficBothWays(*env, "after-silence");
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

TEST(Rebuild, frames_closer_than_eleven_ticks_keep_the_link) {
  // A heartbeat every eight ticks: never eleven silent ones in a row.
  auto env = startEnv({{"--heartbeat", "24000"}});
  ASSERT_NE(env, nullptr);
  ASSERT_TRUE(waitHeartbeats(*env, 3));
  EXPECT_EQ(countOutput(*env->hub, REBUILD_LINE), 0);
  EXPECT_EQ(versionRequests(*env), 1u);
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

}  // namespace
