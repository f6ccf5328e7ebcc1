// JSON texts of the update manager, members in their order.
#include <gtest/gtest.h>

#include <string>

#include "report_build.h"

namespace {

// Compares the exact text of the built messages, so the order of members counts as well as their
// values. This helper prints a tree without spaces and deletes it, which lets a test pass a
// builder's result straight in; a tree that could not be made prints as "(null)" and fails the
// comparison.
std::string print(cJSON *tree) {
  if (tree == nullptr) {
    return "(null)";
  }
  char *text = cJSON_PrintUnformatted(tree);
  std::string s = text != nullptr ? text : "(null)";
  cJSON_free(text);
  cJSON_Delete(tree);
  return s;
}

struct FirmRow {
  int p;
  const char *tail;  // what follows "fwUrl"
};

TEST(Report, firm_up_v2_by_progress_code) {
  // Code 208 puts percent before status, while a running code puts status first. Code 200 adds
  // neither, and 100 still counts as running.
  const FirmRow rows[] = {
      {208, ",\"percent\":100,\"status\":0"},
      {255, ",\"status\":1"},
      {200, ""},
      {0, ",\"status\":5,\"percent\":0"},
      {45, ",\"status\":5,\"percent\":45"},
      {100, ",\"status\":5,\"percent\":100"},
  };
  for (const FirmRow &r : rows) {
    SCOPED_TRACE(r.p);
    // The current version in the expected text is the built-in OTA_SOC_VERSION, not an argument,
    // so this text has to change together with that constant.
    EXPECT_EQ(print(ota_build_firm_up_v2("17", "1.2.83", "/tmp/p.pkg", r.p)),
              std::string("{\"method\":\"reportFirmUpV2\",\"traceId\":\"17\",\"data\":{\"upgradeStatus\":"
                          "{\"pluginName\":\"mcuFw\",\"currentVersion\":\"1.2.82\",\"latestVersion\":\"1.2.83\","
                          "\"fwUrl\":\"/tmp/p.pkg\"") +
                  r.tail + "}}}");
  }
}

TEST(Report, empty_trace_id_is_left_out) {
  // An empty trace id drops the member entirely instead of sending an empty string; the second
  // call shows its place between method and data.
  EXPECT_EQ(print(ota_build_upgrade_notify("", "1.2.83", 208)),
            "{\"method\":\"upgradeNotify\",\"data\":{\"firmName\":\"mcu\",\"firmVersion\":\"1.2.83\","
            "\"upgradeStatus\":208}}");
  EXPECT_EQ(print(ota_build_upgrade_notify("9", "v", 37)),
            "{\"method\":\"upgradeNotify\",\"traceId\":\"9\",\"data\":{\"firmName\":\"mcu\",\"firmVersion\":\"v\","
            "\"upgradeStatus\":37}}");
}

TEST(Report, ncp_requests) {
  EXPECT_EQ(print(ota_build_ncp_ota("/tmp/ncp.gbl", "0")),
            "{\"deviceModel\":\"hub_ds\",\"subDeviceId\":\"first\",\"method\":\"callService\",\"data\":"
            "{\"service\":\"otaNcp\",\"intPara\":{\"tty\":\"/dev/ttySAK1\",\"filePath\":\"/tmp/ncp.gbl\","
            "\"version\":\"0\"}}}");
  // A request without parameters still carries intPara, as an empty object.
  EXPECT_EQ(print(ota_build_ncp_version_request()),
            "{\"deviceModel\":\"hub_ds\",\"subDeviceId\":\"first\",\"method\":\"callService\",\"data\":"
            "{\"service\":\"getNcpVersion\",\"intPara\":{}}}");
}

TEST(Report, envelope_product_info_and_combined_version) {
  // Null data must come out as an empty object, not as a missing member or a JSON null.
  EXPECT_EQ(print(ota_build_envelope("reqWifiInfo", "123", nullptr)),
            "{\"method\":\"reqWifiInfo\",\"traceId\":\"123\",\"data\":{}}");
  char combined[256];
  // An unknown Wi-Fi version leaves the parentheses in place, so the text starts with "(".
  ota_combined_version("", "1.2.82", combined, sizeof combined);
  EXPECT_STREQ(combined, "(1.2.82)");
  ota_combined_version("2.0.1", "1.2.82", combined, sizeof combined);
  EXPECT_STREQ(combined, "2.0.1(1.2.82)");
  // The combined text goes in as socVersion, and the signal strength, passed as a double, prints
  // without a fraction.
  EXPECT_EQ(print(ota_build_product_info("5", combined, "00:11", -60)),
            "{\"method\":\"reportProductInfo\",\"traceId\":\"5\",\"data\":{\"socVersion\":\"2.0.1(1.2.82)\","
            "\"ZBMAC\":\"00:11\",\"ZBRssi\":-60}}");
}

}  // namespace
