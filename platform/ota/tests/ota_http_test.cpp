// The download calls as the update manager makes them: local packages and remote
// ones through a fetch function, tampered and truncated packages, bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ota_http.h"
#include "ota_test_pkg.h"
#include "testsupport.h"

namespace {

// Drives the download calls from head to written slot, once with a package file on disk and once
// with a package held in memory behind a fetch function. A test gets the head with
// ota_http_down_head, which checks it against the key named in the environment, then install()
// looks up one image, binds it to a slot and downloads it. The callbacks are plain functions, so
// what they see goes into the globals g_progress and g_peer, which SetUp clears. The order
// matters: a later call is refused when the one it builds on failed or was left out.
std::vector<int> g_progress;

void onProgress(int percent) { g_progress.push_back(percent); }

// The fetch function's peer: the package in memory.
struct fetch_call_t {
  uint32_t offset;
  uint16_t length;
  int kind;
};
// SetUp resets the call list and the three fault settings but not package and url, so a remote
// test has to set its own package before the first fetch.
struct {
  std::string package;
  std::vector<fetch_call_t> calls;
  size_t answer_max = 0;  // answers carry at most this many bytes (0: all asked)
  int fail_at = -1;       // this call (0-based) answers nothing
  int overrun_at = -1;    // this call claims one byte more than asked
  std::string url;
} g_peer;

int fakeFetch(const char *url, unsigned char *dest, uint32_t offset, uint32_t unused, uint16_t length, int kind) {
  // Taken before the call is recorded, so the first call has index 0. Clearing calls restarts the
  // count, which lets a test aim fail_at and overrun_at at one install.
  int index = static_cast<int>(g_peer.calls.size());
  g_peer.calls.push_back({offset, length, kind});
  g_peer.url = url;
  EXPECT_EQ(unused, 0u);
  EXPECT_LE(length, OTA_HTTP_PIECE_MAX);
  // An offset at or past the end answers 0 bytes. The check also keeps the subtraction below from
  // wrapping around.
  if (index == g_peer.fail_at || offset >= g_peer.package.size()) {
    return 0;
  }
  size_t n = std::min<size_t>(length, g_peer.package.size() - offset);
  if (g_peer.answer_max != 0) {
    n = std::min(n, g_peer.answer_max);
  }
  std::memcpy(dest, g_peer.package.data() + offset, n);
  // Only the count lies: n bytes were copied, and the answer says n + 1. With answer_max at 0 and
  // a full piece, that is one more than length.
  return static_cast<int>(n) + (index == g_peer.overrun_at ? 1 : 0);
}

// Makes two key pairs but names only the public key of "hub" in the environment, so a package
// signed by "other" is well formed and still has to be refused.
class OtaHttp : public ::testing::Test {
 protected:
  hubtest::TempDir dir;
  char head[OTA_HTTP_HEAD_MAX];
  std::string kernel = otatest::pattern(100000, 1);
  std::string app = otatest::pattern(5000, 2);

  void SetUp() override {
    ASSERT_TRUE(otatest::makeKeys(dir.path, "hub"));
    ASSERT_TRUE(otatest::makeKeys(dir.path, "other"));
    setenv(OTA_HTTP_PUBKEY_ENV, (dir.path + "/hub-pub.pem").c_str(), 1);
    g_progress.clear();
    g_peer.calls.clear();
    g_peer.answer_max = 0;
    g_peer.fail_at = -1;
    g_peer.overrun_at = -1;
    // Registering also lifts an abort left by an earlier call, so each test starts able to
    // download. There is no fetch function at first; remote tests register theirs.
    ota_http_register_down(nullptr, onProgress);
  }
  void TearDown() override { unsetenv(OTA_HTTP_PUBKEY_ENV); }

  // The stem picks the signing key. APP_ZIP is the last image, so bytes changed or cut at the end
  // of the package belong to it and leave KERNEL whole.
  std::string package(const char *stem = "hub") {
    return otatest::buildPackage(dir.path + "/" + stem + "-key.pem",
                                 {{"KERNEL", "1.1.06", kernel}, {"APP_ZIP", "1.2.83", app}});
  }
  std::string writePackage(const std::string &bytes) {
    std::string path = dir.file("pkg.bin");
    EXPECT_TRUE(otatest::writeFile(path, bytes));
    return path;
  }
  // head_parse + set_complete_info + down_file of one image into a file slot.
  int install(const char *name, const std::string &slot, ota_head_info_t *info) {
    // The codes -10 and -20 keep the first two steps apart from the download's own result. A test
    // that expects -1 thus also proves that lookup and binding went well.
    if (ota_http_head_parse(head, name, info) != 0) {
      return -10;
    }
    ota_image_entry_t entry{};
    std::snprintf(entry.path, sizeof entry.path, "%s", slot.c_str());
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    if (ota_http_set_complete_info(&entry, info) != 0) {
      return -20;
    }
    return ota_http_down_file(info);
  }
};

TEST_F(OtaHttp, local_package_lands_byte_exact_in_its_slots) {
  std::string pkg = package();
  std::string path = writePackage(pkg);
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  EXPECT_EQ(std::string(head), pkg.substr(0, std::strlen(head))) << "the head text alone";
  // The 30 characters are 9 for the magic line and 21 for "KERNEL 1.1.06 100000 ". The comparison
  // stops before the offset, which depends on the length of the head.
  EXPECT_EQ(std::strncmp(head, "hubpkg 1\nKERNEL 1.1.06 100000 ", 30), 0) << head;

  ota_head_info_t info;
  // Filled with a non-zero byte so that a field the lookup leaves unset, or a version without its
  // end, shows up in the checks below.
  std::memset(&info, 0x5a, sizeof info);
  ASSERT_EQ(install("KERNEL", dir.file("mtd6"), &info), 0);
  EXPECT_STREQ(info.version, "1.1.06");
  EXPECT_EQ(info.length, 100000u);
  EXPECT_EQ(otatest::readFile(dir.file("mtd6")), kernel);
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.front(), 0);
  EXPECT_EQ(g_progress.back(), 100);
  for (size_t i = 1; i < g_progress.size(); ++i) {
    EXPECT_LT(g_progress[i - 1], g_progress[i]) << "once per change, rising";
  }
  // A file slot is written from its start and cut to the image.
  ASSERT_TRUE(otatest::writeFile(dir.file("ncp.gbl"), std::string(200000, 'o')));
  // The slot held 200000 bytes and the image has 5000. Reading back exactly the image proves that
  // the other 195000 are gone.
  ASSERT_EQ(install("APP_ZIP", dir.file("ncp.gbl"), &info), 0);
  EXPECT_EQ(otatest::readFile(dir.file("ncp.gbl")), app);
  EXPECT_EQ(ota_http_head_parse(head, "APP", &info), -1) << "not listed";
}

TEST_F(OtaHttp, tampered_or_foreign_heads_are_refused_before_anything_is_written) {
  std::string pkg = package();
  struct Row {
    const char *what;
    std::string bytes;
  };
  std::string headByte = pkg;
  // Turns version 1.1.06 into 1.1.07. The head still parses, so only the signature can refuse it.
  headByte[headByte.find("1.1.06") + 5] = '7';
  // Keeps "sig " and 16 digits of the signature, so the head has no end.
  std::string truncated = pkg.substr(0, pkg.find("sig ") + 20);
  Row rows[] = {
      {"a head byte", headByte},
      {"another key", package("other")},
      {"cut in the head", truncated},
      {"no package", "hello\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = writePackage(row.bytes);
    std::memset(head, 'z', sizeof head);
    EXPECT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), -1);
    ota_head_info_t info;
    EXPECT_EQ(ota_http_head_parse(head, "KERNEL", &info), -1);
    EXPECT_EQ(ota_http_down_file(&info), -1);
  }
  EXPECT_EQ(ota_http_down_head(dir.file("missing").c_str(), head, sizeof head), -1);
  EXPECT_EQ(ota_http_down_head("https://example.invalid/pkg", head, sizeof head), -1) << "a local path";
  // The package is good here and only the key file is missing: without a key the head is refused,
  // not taken unchecked.
  setenv(OTA_HTTP_PUBKEY_ENV, dir.file("no-such-key.pem").c_str(), 1);
  EXPECT_EQ(ota_http_down_head(writePackage(pkg).c_str(), head, sizeof head), -1);
}

TEST_F(OtaHttp, tampered_image_byte_fails_the_image_after_it_is_written) {
  std::string pkg = package();
  // Flipping one bit always changes the byte. The signature covers the head text alone, so the
  // head below still verifies and the damage shows only in the digest of APP_ZIP.
  pkg[pkg.size() - 10] ^= 1;  // inside APP_ZIP
  std::string path = writePackage(pkg);
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  ota_head_info_t info;
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), 0);
  // Drops the reports of the KERNEL install, which ended at 100, so that back() below speaks of
  // APP_ZIP.
  g_progress.clear();
  EXPECT_EQ(install("APP_ZIP", dir.file("a"), &info), -1);
  ASSERT_FALSE(g_progress.empty());
  EXPECT_LT(g_progress.back(), 100) << "100 only for a digest that holds";
}

TEST_F(OtaHttp, truncated_package_fails_the_image) {
  std::string pkg = package();
  std::string path = writePackage(pkg.substr(0, pkg.size() - 1));
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  ota_head_info_t info;
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), 0);
  EXPECT_EQ(install("APP_ZIP", dir.file("a"), &info), -1);
}

TEST_F(OtaHttp, head_longer_than_its_buffer_is_refused) {
  std::string text = "hubpkg 1\n";
  // Stops after 13 lines at 1013 bytes, to which the signature line is then added. The images
  // themselves lie within the bytes behind the head, so its length is the only thing wrong.
  for (int i = 0; text.size() < 1000; ++i) {
    text += "I" + std::to_string(i) + " 1 1 5000 " + std::string(64, 'a') + "\n";
  }
  std::string pkg = otatest::signHead(dir.path + "/hub-key.pem", text) + std::string(6000, 'x');
  std::string path = writePackage(pkg);
  EXPECT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), -1);
  char small[512];
  // The head of this package takes about 324 bytes and would fit into 512. The refusal is for the
  // size of the buffer, whatever the head at hand needs.
  EXPECT_EQ(ota_http_down_head(writePackage(package()).c_str(), small, sizeof small), -1);
}

TEST_F(OtaHttp, calls_out_of_order_are_refused) {
  std::string path = writePackage(package());
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  ota_head_info_t info;
  ASSERT_EQ(ota_http_head_parse(head, "KERNEL", &info), 0);
  EXPECT_EQ(ota_http_down_file(&info), -1) << "not bound to a slot";
  // A head that is not the verified one.
  std::string other(head);
  // Makes 1.1.09 in a copy. The line is still well formed, so it is refused for differing from the
  // head that was verified.
  other[other.find("1.1.06") + 5] = '9';
  EXPECT_EQ(ota_http_head_parse(other.c_str(), "KERNEL", &info), -1);
  // A slot path with no room for its end, and a head-info made up by the caller.
  ota_image_entry_t entry;
  // Fills the whole array without a terminating zero, so the call has to look for the end within
  // the array's bounds.
  std::memset(entry.path, 'p', sizeof entry.path);
  ASSERT_EQ(ota_http_head_parse(head, "KERNEL", &info), 0);
  EXPECT_EQ(ota_http_set_complete_info(&entry, &info), -1);
  // The path is valid from here on; what is wrong now is a name that the verified head does not
  // list.
  std::strcpy(info.name, "UBOOT");
  std::snprintf(entry.path, sizeof entry.path, "%s", dir.file("u").c_str());
  EXPECT_EQ(ota_http_set_complete_info(&entry, &info), -1);
}

TEST_F(OtaHttp, lengths_come_from_the_verified_head_not_the_callers_record) {
  std::string path = writePackage(package());
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  ota_head_info_t info;
  ASSERT_EQ(ota_http_head_parse(head, "APP_ZIP", &info), 0);
  ota_image_entry_t entry{};
  std::snprintf(entry.path, sizeof entry.path, "%s", dir.file("a").c_str());
  ASSERT_EQ(ota_http_set_complete_info(&entry, &info), 0);
  // Changed after binding: a length of 2^40 would run far past the package, and offset 0 would
  // copy head text. The slot still gets the 5000 bytes of APP_ZIP.
  info.length = 1ull << 40;
  info.offset = 0;
  ASSERT_EQ(ota_http_down_file(&info), 0);
  EXPECT_EQ(otatest::readFile(dir.file("a")), app);
}

TEST_F(OtaHttp, remote_package_comes_in_pieces_through_the_fetch_function) {
  g_peer.package = package();
  g_peer.answer_max = 100;  // shorter than the head: asked again until it is whole
  ota_http_register_down(fakeFetch, onProgress);
  const char *url = "http://cloud.invalid/fw/pkg.bin";
  ASSERT_EQ(ota_http_down_head(url, head, sizeof head), 0);
  EXPECT_EQ(std::string(head), g_peer.package.substr(0, std::strlen(head)));
  EXPECT_EQ(g_peer.url, url);
  ASSERT_GE(g_peer.calls.size(), 3u);
  EXPECT_EQ(g_peer.calls[0].offset, 0u);
  EXPECT_EQ(g_peer.calls[0].kind, OTA_HTTP_FETCH_FIRST);
  EXPECT_EQ(g_peer.calls[1].offset, 100u);
  // No more asked once the head is whole.
  EXPECT_LT(g_peer.calls.back().offset, std::strlen(head));
  // With a head of 324 bytes the asks start at 0, 100, 200 and 300. The last one starts inside the
  // head and reaches its end, so it was both needed and enough.
  EXPECT_GE(g_peer.calls.back().offset + 100, std::strlen(head));

  g_peer.answer_max = 700;  // every answer short: the library asks for the rest

  g_peer.calls.clear();
  ota_head_info_t info;
  ASSERT_EQ(install("KERNEL", dir.file("k"), &info), 0);
  EXPECT_EQ(otatest::readFile(dir.file("k")), kernel);
  ASSERT_GT(g_peer.calls.size(), 2u);
  EXPECT_EQ(g_peer.calls.front().kind, OTA_HTTP_FETCH_FIRST);
  EXPECT_EQ(g_peer.calls.front().offset, info.offset);
  EXPECT_EQ(g_peer.calls.back().kind, OTA_HTTP_FETCH_LAST);
  EXPECT_EQ(g_peer.calls.back().offset + g_peer.calls.back().length, info.offset + info.length);
  uint64_t expect = info.offset;
  for (size_t i = 0; i < g_peer.calls.size(); ++i) {
    EXPECT_EQ(g_peer.calls[i].offset, expect) << "call " << i;
    if (i > 0) {  // the last piece and the asks for its rest are LAST
      // Told by where the ask ends, not by its index: when the last piece is answered short, each
      // ask for its rest ends at the same byte and is LAST too.
      bool last = g_peer.calls[i].offset + g_peer.calls[i].length == info.offset + info.length;
      EXPECT_EQ(g_peer.calls[i].kind, last ? OTA_HTTP_FETCH_LAST : OTA_HTTP_FETCH_NEXT) << "call " << i;
    }
    // The next ask must start right behind what was answered. An ask for 1000 bytes, say, gets 700
    // and is followed by one that starts 700 further on.
    expect += std::min<uint64_t>(g_peer.calls[i].length, 700);
  }
}

TEST_F(OtaHttp, remote_failures_fail_the_image) {
  g_peer.package = package();
  ota_http_register_down(fakeFetch, onProgress);
  const char *url = "http://cloud.invalid/pkg";
  ASSERT_EQ(ota_http_down_head(url, head, sizeof head), 0);
  ota_head_info_t info;
  g_peer.calls.clear();
  // Hits the fourth fetch of this install, so the 100000 bytes of KERNEL must take at least four
  // pieces, which holds for pieces of up to 33333 bytes.
  g_peer.fail_at = 3;
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), -1) << "no answer";
  g_peer.calls.clear();
  g_peer.fail_at = -1;
  g_peer.overrun_at = 2;
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), -1) << "more than asked";
  g_peer.overrun_at = -1;
  // Takes 100 bytes off APP_ZIP behind the library's back, after the head was verified. The fetch
  // then reaches an offset where the peer answers nothing.
  g_peer.package.resize(g_peer.package.size() - 100);
  EXPECT_EQ(install("APP_ZIP", dir.file("a"), &info), -1) << "package ends early";
  // No fetch function: a remote URL cannot be read.
  ota_http_register_down(nullptr, onProgress);
  EXPECT_EQ(ota_http_down_head(url, head, sizeof head), -1);
  ota_http_register_down(fakeFetch, onProgress);
  std::string longUrl = "http://h/" + std::string(OTA_HTTP_URL_MAX, 'u');
  EXPECT_EQ(ota_http_down_head(longUrl.c_str(), head, sizeof head), -1);
}

TEST_F(OtaHttp, abort_fails_the_running_call_until_registered_again) {
  std::string path = writePackage(package());
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  // No download is running here, yet the abort stays in force: the next install passes lookup and
  // binding and fails in the download with -1.
  ota_http_abort();
  ota_head_info_t info;
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), -1);
  ota_http_register_down(nullptr, onProgress);
  ASSERT_EQ(ota_http_down_head(path.c_str(), head, sizeof head), 0);
  EXPECT_EQ(install("KERNEL", dir.file("k"), &info), 0);
}

}  // namespace
