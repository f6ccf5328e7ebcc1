// zonekeeper's store under stops: readings held back for one write are written on
// SIGTERM, and a kill at any moment keeps every device.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

using ZkStore = ZkHubTest;

// At time scale 1 the held write is seconds away: only the stop can have written it.
TEST_F(ZkStore, sigterm_writes_the_held_readings) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(addAndJoin(hub, 1));
  skipAll(hub);
  ASSERT_TRUE(steer(hub, "set", R"({"mac":"00158d0000000001","tempInF":77.5,"humidity":44})"));
  const std::string r = next(hub, "reportSubdevData");
  ASSERT_NE(r.find(R"("tempInF":77.5,"humidity":44,)"), std::string::npos) << r;
  ASSERT_TRUE(stopZonekeeper(hub));
  const std::string stored = storeOf(hub, SENSOR_MODEL);
  EXPECT_NE(stored.find(R"("tempInF":77.5,"humidity":44,)"), std::string::npos) << stored;
}

TEST_F(ZkStore, sigterm_ends_with_exit_code_0_and_says_the_store_is_written) {
  ASSERT_TRUE(start(hub));
  ASSERT_TRUE(hub.zk);
  const int status = hubtest::stopProcess(*hub.zk);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(hubtest::outputOf(*hub.zk).find("stopped by signal 15, store written"), std::string::npos)
      << hubtest::outputOf(*hub.zk);
}

TEST_F(ZkStore, a_restart_after_a_kill_keeps_every_device) {
  ASSERT_TRUE(start(hub));
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(addAndJoin(hub, n));
  }
  // Readings in flight when the process dies.
  skipAll(hub);
  ASSERT_TRUE(steer(hub, "set", R"({"mac":"00158d0000000002","tempInF":71.5})"));
  EXPECT_FALSE(nextFor(hub, "reportSubdevData", sensorId(2)).empty());
  ASSERT_TRUE(hub.zk);
  kill(hub.zk->pid, SIGKILL);
  ASSERT_TRUE(stopZonekeeper(hub));
  ASSERT_TRUE(startZonekeeper(hub));
  const std::string l = list("after-kill");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(l.find(R"({"deviceId":")" + sensorId(n) + R"(","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA")"),
              std::string::npos)
        << l;
  }
}

}  // namespace
