// imgkeeper end to end, requests: the version answers, and "upgradeDevice" requests
// that are refused or that replace a running download.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

using Request = KeySuite;

// "fwUrl" and "latestVersion" of every reportFirmUpV2 so far.
std::vector<std::pair<std::string, std::string>> reportedUrls(Hub &h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string &t : textsSent(h)) {
    // This substring test is a cheap filter ahead of the parsing. A text that merely contains the
    // quoted name still gets an entry, with empty strings for members it lacks.
    if (t.find("\"reportFirmUpV2\"") == std::string::npos) continue;
    // A text that does not parse needs no branch of its own: cJSON's getters and cJSON_IsString
    // accept a null item and cJSON_Delete ignores one, so the entry becomes a pair of empty
    // strings.
    cJSON *root = cJSON_Parse(t.c_str());
    const cJSON *st = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "upgradeStatus");
    const cJSON *url = cJSON_GetObjectItem(st, "fwUrl");
    const cJSON *ver = cJSON_GetObjectItem(st, "latestVersion");
    // The strings are copied here because valuestring belongs to the tree that the next line
    // frees. A missing member turns into an empty string, which fails the tests' comparisons
    // instead of being passed over.
    out.emplace_back(cJSON_IsString(url) ? url->valuestring : "", cJSON_IsString(ver) ? ver->valuestring : "");
    cJSON_Delete(root);
  }
  return out;
}

TEST_F(Request, version_answers_carry_the_trace_id_and_the_versions) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  ASSERT_TRUE(sendText(h, "{\"method\":\"versionReq\",\"traceId\":\"1234546785\",\"data\":{}}"));
  EXPECT_TRUE(waitText(h,
                       "{\"method\":\"versionReq\",\"traceId\":\"1234546785\",\"data\":{\"upver\":\"1.0b67\","
                       "\"zigbee_version\":\"1.0.03\",\"default_soc_rfs_version\":\"1.1.01\","
                       "\"default_soc_kernel_version\":\"1.1.05\",\"socVersion\":\"1.2.82\"}}"));
  // No answer is awaited here: the effect shows in the next answer, where swVersion 3.1.0 stands
  // in front of the hub's own 1.2.82. The two requests must therefore keep this order.
  ASSERT_TRUE(sendText(h, "{\"method\":\"syncWifiInfo\",\"traceId\":\"8\",\"data\":{\"swVersion\":\"3.1.0\"}}"));
  ASSERT_TRUE(sendText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"9\",\"data\":{}}"));
  EXPECT_TRUE(waitText(h, "{\"method\":\"getTsVersion\",\"traceId\":\"9\",\"data\":{\"version\":\"3.1.0(1.2.82)\"}}"));
  // Ten seconds (scaled) after start the NCP version is asked for.
  EXPECT_TRUE(waitText(h,
                       "{\"deviceModel\":\"hub_ds\",\"subDeviceId\":\"first\",\"method\":\"callService\","
                       "\"data\":{\"service\":\"getNcpVersion\",\"intPara\":{}}}"));
  // Another NCP version has the built-in image flashed.
  ASSERT_TRUE(hub_bus_probe_publish(h.probe, "hub/q/7/json/3",
                                    "{\"method\":\"reportZigbeeVersion\",\"data\":{\"ncpVersion\":\"1.0.01\"}}") == 0);
  // The reported 1.0.01 differs from the zigbee_version 1.0.03 answered above, so the flash
  // request has to name 1.0.03 and the image under /usr/back.
  EXPECT_TRUE(waitText(h, "\"filePath\":\"/usr/back/ncp_hw.gbl\",\"version\":\"1.0.03\""));
}

TEST_F(Request, refused_requests_leave_the_running_update_alone) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  const std::string kernel = imageBytes(9000, 21);
  ASSERT_TRUE(makePackage(key(), h.tmp("remote.pkg"), {{"KERNEL", "1.1.06", kernel}}));
  Coproc c;
  // Muted before the thread starts, so not even the first request is answered and the download
  // stays in its resend loop while the refusals are tried.
  c.mute = true;
  ASSERT_TRUE(startCoproc(h, c, h.tmp("remote.pkg")));
  const std::string url = "http://cloud.example/remote.pkg";
  ASSERT_TRUE(sendUpgrade(h, url, "1.1.06"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "resend cnt 1 ", kWaitMs));

  // The waits below search from this offset, so a line printed for the first request cannot
  // satisfy them.
  size_t mark = hubtest::outputOf(*h.ns).size();
  // Same URL with another version, members missing, a URL over its 128-byte store.
  ASSERT_TRUE(sendUpgrade(h, url, "6.6.6"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "url is same ,Ignor this ota", kWaitMs, mark));
  ASSERT_TRUE(sendText(h, "{\"method\":\"upgradeDevice\",\"traceId\":\"1\",\"data\":{\"upgradeUrl\":\"/tmp/x\"}}"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "---289--- parse json fail", kWaitMs, mark));
  ASSERT_TRUE(sendText(h, "{\"method\":\"upgradeDevice\",\"traceId\":\"1\",\"data\":{\"firmVersion\":\"1\"}}"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "---283--- parse json fail", kWaitMs, mark));
  // 5 + 130 = 135 characters, past the limit of 127.
  ASSERT_TRUE(sendUpgrade(h, "/tmp/" + std::string(130, 'x'), "6.6.6"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "url longer than 127 characters, refused", kWaitMs, mark));
  // Each sender hears of the refusal.
  EXPECT_TRUE(waitText(h, "{\"method\":\"upgradeDevice\",\"code\":-53002009,\"traceId\":\"77\",\"result\":{}}"));
  // The trace id ties a code to its request: the two with members missing were sent as 1, the
  // repeated URL and the long one under sendUpgrade's default 77.
  EXPECT_TRUE(waitText(h, "{\"method\":\"upgradeDevice\",\"code\":-59999999,\"traceId\":\"1\",\"result\":{}}"));
  EXPECT_TRUE(waitText(h, "{\"method\":\"upgradeDevice\",\"code\":-50000001,\"traceId\":\"77\",\"result\":{}}"));

  // The running download goes on as it was and completes.
  c.mute = false;
  // Requests counted while muted are not answered afterwards. The download recovers because the
  // hub sends its request again.
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));
  const std::string p = partition(h, 6);
  EXPECT_TRUE(p.compare(0, kernel.size(), kernel) == 0);
  // A refused request must not replace the stored URL or version, so 6.6.6 may not turn up in any
  // report.
  for (const auto &[u, v] : reportedUrls(h)) {
    EXPECT_EQ(u, url);
    EXPECT_EQ(v, "1.1.06");
  }
  // The selection has a letter each for kernel, root file system and application. From aaa, a
  // package with just a kernel flips the first, giving baa; the old selection is stored in the
  // second environment beforehand.
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_aaa",
                                                      "fw_setenv bootcmd run bootcmd_baa", "reboot"}));
}

TEST_F(Request, new_url_stops_the_running_download_first) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  // 60000 bytes is more than one 32768-byte piece, so the stalled download leaves a slot that is
  // begun but not complete.
  const std::string old_kernel = imageBytes(60000, 31), app = imageBytes(7000, 32);
  ASSERT_TRUE(makePackage(key(), h.tmp("old.pkg"), {{"KERNEL", "1.1.06", old_kernel}}));
  ASSERT_TRUE(makePackage(key(), h.tmp("new.pkg"), {{"APP_ZIP", "1.2.83", app}}));
  Coproc c;
  // The head and some 38 KB of the kernel, then silence: the library has written its
  // first 32 KB piece to the slot.
  c.muteAfter = 20;
  // Apart from mute, the fault settings are plain ints read by the answering thread, so muteAfter
  // has to be set before this call.
  ASSERT_TRUE(startCoproc(h, c, h.tmp("old.pkg")));
  ASSERT_TRUE(sendUpgrade(h, "http://cloud.example/old.pkg", "1.1.06"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "resend cnt 2 ", kWaitMs));
  // reports() and reportedUrls() both give one entry per reportFirmUpV2, in order, so this count
  // later serves as the index of the first report after the new request.
  const size_t before = reports(h).size();
  ASSERT_TRUE(sendUpgrade(h, "/tmp/new.pkg", "1.2.83"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));
  // Nothing of the old download: its half-written kernel slot is not selected, only
  // the application's letter flips.
  EXPECT_EQ(partition(h, 6).compare(0, 32768, old_kernel, 0, 32768), 0);
  EXPECT_NE(partition(h, 6).compare(0, old_kernel.size(), old_kernel), 0);
  EXPECT_TRUE(partition(h, 10).compare(0, app.size(), app) == 0);
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_aaa",
                                                      "fw_setenv bootcmd run bootcmd_aab", "reboot"}));
  const auto urls = reportedUrls(h);
  for (size_t i = before; i < urls.size(); ++i) EXPECT_EQ(urls[i].first, "/tmp/new.pkg") << i;
  // Status 1 is what a refused package ends with; replacing a download must not be reported as
  // such a failure.
  for (const Report &r : reports(h)) EXPECT_NE(r.status, 1);
  EXPECT_TRUE(hubtest::isRunning(*h.ns));
  EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
}

TEST_F(Request, new_url_is_refused_while_an_mcu_flash_runs) {
  Hub h;
  ASSERT_TRUE(startHub(h, "v2", "", pub()));
  const std::string mcu = imageBytes(4096, 61, "1.0b69");
  ASSERT_TRUE(makePackage(key(), h.tmp("mcu.pkg"), {{"MCU", "1.0b69", mcu}}));
  // Signed with the same trusted key as the first package, so what gets it refused is the running
  // flash and not its signature.
  ASSERT_TRUE(makePackage(key(), h.tmp("other.pkg"), {{"KERNEL", "1.1.06", imageBytes(3000, 62)}}));
  ASSERT_TRUE(sendUpgrade(h, "/tmp/mcu.pkg", "1.0b69"));
  // The second request has to wait for this line: sent earlier, it could meet an update that can
  // still be cancelled.
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "Child process!n", kWaitMs));
  const size_t mark = hubtest::outputOf(*h.ns).size();
  ASSERT_TRUE(sendUpgrade(h, "/tmp/other.pkg", "1.1.06"));
  ASSERT_TRUE(hubtest::waitOutput(*h.ns, "OTA process is not cancel", kWaitMs, mark));
  EXPECT_TRUE(waitText(h, "{\"method\":\"upgradeDevice\",\"code\":-53002009,\"traceId\":\"77\",\"result\":{}}"));
  ASSERT_TRUE(waitFileHas(h.root + "/reboot.log", "reboot", kWaitMs));
  ASSERT_TRUE(waitFileHas(h.root + "/mcu-received.bin", "SIMVER", kWaitMs));
  EXPECT_EQ(readFile(h.root + "/mcu-received.bin"), mcu);
  for (const auto &[u, v] : reportedUrls(h)) EXPECT_EQ(u, "/tmp/mcu.pkg");
  // Only the MCU changed: the selection is committed as it was.
  EXPECT_EQ(platformLog(h), (std::vector<std::string>{"fw_setenv2 bootcmd run bootcmd_aaa",
                                                      "fw_setenv bootcmd run bootcmd_aaa", "reboot"}));
  // The second package's kernel would have gone to this slot; every byte still being 0xff shows
  // that none of it was written.
  EXPECT_EQ(partition(h, 6).find_first_not_of('\xff'), std::string::npos);
}

}  // namespace
