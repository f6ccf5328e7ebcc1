// imgkeeper end to end, packages that were changed after signing or signed by a key
// the hub does not trust: refused, no partition selected, no reboot.
#include <gtest/gtest.h>

#include "imgkeeper_rig.h"

using namespace ikrig;

namespace {

// Also a key pair "other" the hub does not trust.
class Tamper : public KeySuite {
 protected:
  static void SetUpTestSuite() {
    KeySuite::SetUpTestSuite();
    ASSERT_TRUE(makeKey(keys->path, "other"));
  }
};

enum class Change { ImageByte, HeadByte, OtherKey, Truncated };

struct Row {
  const char *name;
  Change change;
};

TEST_F(Tamper, changed_packages_are_refused) {
  const Row rows[] = {
      {"image byte", Change::ImageByte},
      {"head byte", Change::HeadByte},
      {"another key", Change::OtherKey},
      {"truncated", Change::Truncated},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Hub h;
    ASSERT_TRUE(startHub(h, "v2", "", pub()));
    const std::string kernel = imageBytes(20000, 1), app = imageBytes(30000, 2);
    const std::string key = keys->path + (row.change == Change::OtherKey ? "/other-key.pem" : "/ota-key.pem");
    ASSERT_TRUE(makePackage(key, h.tmp("t.pkg"), {{"KERNEL", "1.1.06", kernel}, {"APP_ZIP", "1.2.83", app}}));
    std::string pkg = readFile(h.tmp("t.pkg"));
    const size_t head_end = pkg.find("\nsig ");
    ASSERT_NE(head_end, std::string::npos);
    switch (row.change) {
      case Change::ImageByte:
        pkg[pkg.size() - 100] ^= 0x01;
        break;  // inside the application image
      case Change::HeadByte:
        pkg[10] ^= 0x01;
        break;  // the first image line
      case Change::OtherKey:
        break;
      case Change::Truncated:
        pkg.resize(pkg.size() - 1000);
        break;
    }
    ASSERT_TRUE(writeFile(h.tmp("t.pkg"), pkg));
    ASSERT_TRUE(sendUpgrade(h, "/tmp/t.pkg", "1.2.83"));
    int status = 0;
    ASSERT_TRUE(waitHubExit(h, kWaitMs, &status));
    EXPECT_EQ(status, 255);
    const std::vector<Report> r = reports(h);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().status, 1);
    for (const std::string &line : platformLog(h)) ADD_FAILURE() << "ran: " << line;
    EXPECT_FALSE(fileExists(h.root + "/reboot.log"));
    if (row.change == Change::HeadByte || row.change == Change::OtherKey) {
      // Refused before anything was written.
      EXPECT_EQ(partition(h, 6).find_first_not_of('\xff'), std::string::npos);
      EXPECT_EQ(partition(h, 10).find_first_not_of('\xff'), std::string::npos);
    }
    EXPECT_TRUE(hubtest::sanitizerClean(*h.ns));
  }
}

}  // namespace
