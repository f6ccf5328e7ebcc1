// imgkeeper end to end, remote packages through the co-processor channel: the bus
// peer here plays the bridge and the co-processor, answering each download request
// from the package's bytes, with dropped, short and mis-numbered answers and one
// that answers another offset under the awaited number; and a co-processor that
// never answers.
#include <gtest/gtest.h>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Remote = KeySuite;

TEST_F(Remote, package_arrives_byte_exact_through_a_lossy_channel) {
  Hub h;
  // Each attempt waits 2 s of hub time: 500 ms here, room for a loaded machine.
  ASSERT_TRUE(startHub(h, "v2", "", pub(), "4"));
  const std::string kernel = imageBytes(20000 + 5, 41), app = imageBytes(12000 + 3, 42);
  ASSERT_TRUE(makePackage(key(), h.tmp("r.pkg"), {{"KERNEL", "1.1.06", kernel}, {"APP_ZIP", "1.2.83", app}}));
  Coproc c;
  c.dropEvery = 5;
  c.shortAt = 3;
  c.wrongSeqAt = 7;
  c.staleAt = 9;  // a late answer of an earlier transfer, under the number awaited now
  ASSERT_TRUE(startCoproc(h, c, h.tmp("r.pkg")));
  const std::string url = "http://cloud.example/r.pkg";
  ASSERT_TRUE(sendUpgrade(h, url, "1.2.83"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));
  EXPECT_TRUE(partition(h, 6).compare(0, kernel.size(), kernel) == 0);
  EXPECT_TRUE(partition(h, 10).compare(0, app.size(), app) == 0);
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_aaa",
                                                      "fw_setenv bootcmd run bootcmd_bab", "reboot"}));
  // First request: 1, 0xB028, 0, zero words, offset 0, sequence 0, kind 1, the URL
  // length with its NUL.
  const std::vector<std::string> log = c.requestHeads();
  ASSERT_FALSE(log.empty());
  const std::string &first = log[0];
  EXPECT_EQ(first.substr(0, 8 * 3), "01 28 B0 00 00 00 00 00 ");
  EXPECT_EQ(first.substr(36, 12 * 3 - 1).substr(0, 5 * 3), "00 00 00 00 00 ");  // offset and sequence 0
  EXPECT_EQ(first.substr(20 * 3, 2 * 3), "01 00 ");
  char len[8];
  std::snprintf(len, sizeof len, "%02X 00", static_cast<unsigned>(url.size() + 1));
  EXPECT_EQ(first.substr(24 * 3), len);
  EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
}

TEST_F(Remote, no_answers_at_all_fail_after_the_retries) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(makePackage(key(), h.tmp("m.pkg"), {{"KERNEL", "1.1.06", imageBytes(3000, 51)}}));
  Coproc c;
  c.mute = true;
  ASSERT_TRUE(startCoproc(h, c, h.tmp("m.pkg")));
  ASSERT_TRUE(sendUpgrade(h, "http://cloud.example/m.pkg", "1.1.06"));
  int status = 0;
  ASSERT_TRUE(waitHubExit(h, kWaitMs * 2, &status));
  EXPECT_EQ(status, 255);
  EXPECT_EQ(c.seen.load(), 30);
  // After every tenth unanswered attempt the request starts over as a first one.
  const std::vector<std::string> log = c.requestHeads();
  ASSERT_GE(log.size(), 11u);
  EXPECT_EQ(log[10].substr(20 * 3, 2 * 3), "01 00 ");
  const std::vector<Report> r = reports(h);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().status, 1);
  EXPECT_TRUE(platformLog(h).empty());
}

TEST_F(Remote, an_error_status_fails_the_image) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(makePackage(key(), h.tmp("e.pkg"), {{"KERNEL", "1.1.06", imageBytes(9000, 52)}}));
  Coproc c;
  c.errorAt = 3;  // a piece of the kernel
  ASSERT_TRUE(startCoproc(h, c, h.tmp("e.pkg")));
  ASSERT_TRUE(sendUpgrade(h, "http://cloud.example/e.pkg", "1.1.06"));
  int status = 0;
  ASSERT_TRUE(waitHubExit(h, kWaitMs, &status));
  EXPECT_EQ(status, 255);
  EXPECT_TRUE(hubtest::waitOutput(*h.ns, "download answer status 404, no data", 0));
  EXPECT_TRUE(platformLog(h).empty());
  EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
}

}  // namespace
