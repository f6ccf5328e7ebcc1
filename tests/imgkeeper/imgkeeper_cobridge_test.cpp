// imgkeeper end to end over the real remote path: a package on a real HTTP server,
// fetched piece by piece by the co-processor simulator behind cobridge on the
// simulated SDIO link, with dropped, short, late and mis-numbered answers; and a
// co-processor that answers nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "http_server.h"
#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Cobridge = KeySuite;

// Steers the co-processor simulator (topic sim/coproc/WHAT on the cloud broker) and
// waits until it applied it.
bool steer(Hub &h, const std::string &what, const std::string &payload) {
  hub_bus_probe_t *p = hub_bus_probe_open(&h.broker, nullptr);
  if (p == nullptr) return false;
  const bool sent = hub_bus_probe_publish(p, "sim/coproc/" + what, payload) == 0;
  hub_bus_probe_close(p);
  return sent && waitFileHas(h.root + "/coprocsim.log", "coprocsim: control " + what + " " + payload, kWaitMs);
}

TEST_F(Cobridge, package_from_http_arrives_byte_exact_through_faults) {
  hubtest::TempDir www;
  auto http = hubtest::startHttpServer(www.path);
  ASSERT_TRUE(http);
  Hub h;
  // Each attempt waits 2 s of hub time, 500 ms here; a late answer comes 625 ms late.
  ASSERT_TRUE(startHub(h, "v2", "", pub(), "4", "--heartbeat 3000"));
  const std::string kernel = imageBytes(20000 + 11, 71), app = imageBytes(9000 + 5, 72);
  ASSERT_TRUE(makePackage(key(), www.file("r.pkg"), {{"KERNEL", "1.1.06", kernel}, {"APP_ZIP", "1.2.83", app}}));
  ASSERT_TRUE(steer(h, "next", "dl-drop=1 dl-short=2 dl-late=1 dl-badseq=1"));
  ASSERT_TRUE(sendUpgrade(h, http->url("r.pkg"), "1.2.83"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs * 2));
  EXPECT_TRUE(partition(h, 6).compare(0, kernel.size(), kernel) == 0);
  EXPECT_TRUE(partition(h, 10).compare(0, app.size(), app) == 0);
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_aaa",
                                                      "fw_setenv bootcmd run bootcmd_bab", "reboot"}));
  const std::string sim = readFile(h.root + "/coprocsim.log");
  EXPECT_NE(sim.find("dropped"), std::string::npos) << sim;
  EXPECT_NE(sim.find("cut to"), std::string::npos);
  EXPECT_NE(sim.find("late by"), std::string::npos);
  EXPECT_NE(sim.find("numbered"), std::string::npos);
  EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
}

TEST_F(Cobridge, no_answers_end_in_the_failure_path_after_the_retries) {
  hubtest::TempDir www;
  auto http = hubtest::startHttpServer(www.path);
  ASSERT_TRUE(http);
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub(), kTimeScale, "--heartbeat 3000"));
  ASSERT_TRUE(makePackage(key(), www.file("m.pkg"), {{"KERNEL", "1.1.06", imageBytes(3000, 73)}}));
  ASSERT_TRUE(steer(h, "set", "dl-drop=1"));
  ASSERT_TRUE(sendUpgrade(h, http->url("m.pkg"), "1.1.06"));
  int status = 0;
  ASSERT_TRUE(waitHubExit(h, kWaitMs * 2, &status));
  EXPECT_EQ(status, 255);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "resend cnt 29 ", 0));
  const std::vector<Report> r = reports(h);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().status, 1);
  EXPECT_TRUE(platformLog(h).empty());
}

}  // namespace
