// A co-processor whose device vanishes (coprocsim closes its pty) and comes back
// on a new pty: cobridge's rebuild finds it again through the bring-up scripts.
// And one that is not there yet when cobridge starts.
#include <gtest/gtest.h>

#include <string>

#include "bridge_checks.h"

using namespace bridgetest;

namespace {

constexpr const char *LINK_UP_LINE = "link up on /dev/esps0";

TEST(Vanish, coprocessor_that_vanishes_and_returns_is_found_again) {
  auto env = startEnv({{"--heartbeat", "3000"}});
  ASSERT_NE(env, nullptr);
  expectTrafficBothWays(*env, "before");

  // Gone for longer than a rebuild: the first bring-ups find no device and are
  // retried on every tick until the new pty is there.
  ASSERT_TRUE(control(*env, "vanish", "60000"));
  ASSERT_TRUE(hubtest::waitOutput(*env->hub, "did not open again", WAIT_MS));
  ASSERT_TRUE(hubtest::waitOutput(*env->hub, "coprocsim: returned", WAIT_MS));
  ASSERT_TRUE(waitVersionRequests(*env, 2));
  expectTrafficBothWays(*env, "after-return");

  // Gone for a moment only: back before the watchdog notices, the old device is
  // dead all the same and the rebuild finds the new one.
  const int ups = countOutput(*env->hub, LINK_UP_LINE);
  ASSERT_TRUE(control(*env, "vanish", "1000"));
  ASSERT_TRUE(waitOutputCount(*env->hub, "coprocsim: returned", 2));
  ASSERT_TRUE(waitOutputCount(*env->hub, LINK_UP_LINE, ups + 1));
  ASSERT_TRUE(waitVersionRequests(*env, 3));
  expectTrafficBothWays(*env, "after-blink");
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

TEST(Vanish, coprocessor_absent_at_start_is_brought_up_on_a_later_tick) {
  EnvOptions o;
  o.coprocArgs = {"--heartbeat", "3000"};
  o.coprocLate = true;
  auto env = startEnv(o);  // returns once the first version request came
  ASSERT_NE(env, nullptr);
  ASSERT_TRUE(waitHeartbeats(*env, 15));
  EXPECT_EQ(versionRequests(*env), 1u);
  EXPECT_EQ(countOutput(*env->hub, LINK_UP_LINE), 1);
  expectTrafficBothWays(*env, "late");
  EXPECT_TRUE(stopHub(*env)) << hubtest::outputOf(*env->hub);
}

}  // namespace
