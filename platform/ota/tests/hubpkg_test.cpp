// hubpkg's command line, run as a program: golden head for fixed images and a fixed
// test key (Ed25519 signs deterministically), verify's verdicts, usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ota_test_pkg.h"
#include "testsupport.h"

namespace {

const std::string DATA = std::string(HUB_SOURCE_DIR) + "/platform/ota/tests/data";

struct Outcome {
  int status;
  std::string out;
};

// Runs the program and collects exit status and output. Status -1 stands for a program that did
// not start, did not end in time or was ended by a signal; no test expects it, so such a run fails
// the test.
Outcome hubpkg(std::vector<std::string> args) {
  args.insert(args.begin(), hubtest::programPath("hubpkg"));
  auto p = hubtest::spawnProcess(args);
  if (!p || !hubtest::waitExit(*p, 30000)) {
    return {-1, ""};
  }
  return {WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1, hubtest::outputOf(*p)};
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// Gives each test three image files and a path for the package, which create() then builds. The
// colon in "app:v2.zip" checks that NAME:VERSION:FILE is split at its first two colons, with the
// rest left to the file name.
class Hubpkg : public ::testing::Test {
 protected:
  hubtest::TempDir dir;
  std::string pkg;
  void SetUp() override {
    ASSERT_TRUE(otatest::writeFile(dir.file("kernel.bin"), otatest::pattern(70000, 7)));
    ASSERT_TRUE(otatest::writeFile(dir.file("app:v2.zip"), "application\n"));
    ASSERT_TRUE(otatest::writeFile(dir.file("ncp.gbl"), "SIMVER 1.0.04\nncp image\n"));
    pkg = dir.file("update.pkg");
  }
  // The images go in as KERNEL, APP_ZIP, NCP; tests below rely on NCP being last in the package.
  Outcome create(const std::string &key = DATA + "/test-key.pem") {
    return hubpkg({"create", "--key", key, "--out", pkg, "KERNEL:1.1.06:" + dir.file("kernel.bin"),
                   "APP_ZIP:1.2.83:" + dir.file("app:v2.zip"), "NCP:1.0.04:" + dir.file("ncp.gbl")});
  }
};

TEST_F(Hubpkg, create_then_list_prints_the_golden_head) {
  Outcome c = create();
  ASSERT_EQ(c.status, 0) << c.out;
  Outcome l = hubpkg({"list", pkg});
  ASSERT_EQ(l.status, 0) << l.out;
  // Output comes through a terminal, where lines end in "\r\n".
  std::string out = l.out;
  for (size_t at; (at = out.find("\r\n")) != std::string::npos;) {
    out.replace(at, 2, "\n");
  }
  // The comparison can be exact because key, image bytes and versions are fixed and an Ed25519
  // signature has no random part.
  EXPECT_EQ(out, otatest::readFile(DATA + "/golden-list.txt"));
  EXPECT_EQ(out, otatest::readFile(pkg).substr(0, out.size())) << "list prints the head as it stands";
  // 70000, 12 and 24 are the sizes of the three image files: the package is the head and the
  // images, with no gaps or padding between them.
  EXPECT_EQ(otatest::readFile(pkg).size(), out.size() + 70000 + 12 + 24);
}

// Damages a good package in one way per row and expects the reason that fits that damage, so a
// check that fails for some other cause is noticed.
TEST_F(Hubpkg, verify_holds_for_a_sound_package_only) {
  ASSERT_EQ(create().status, 0);
  Outcome ok = hubpkg({"verify", "--pub", DATA + "/test-pub.pem", pkg});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(contains(ok.out, "signature and 3 image digests hold")) << ok.out;

  std::string bytes = otatest::readFile(pkg);
  ASSERT_TRUE(otatest::makeKeys(dir.path, "other"));
  struct Row {
    const char *what;
    std::string bytes;
    std::string pub;
    std::string reason;
  };
  std::string image = bytes;
  // NCP is the last image and ends in "image\n", so this turns its "g" into "G". The head stays
  // intact and its signature still holds, which leaves the digest to catch the change.
  image[bytes.size() - 3] ^= 0x20;
  std::string head = bytes;
  // Changes version 1.1.06 to 1.1.07, which is still valid syntax: the head parses, and the
  // signature is what must fail.
  head[bytes.find("1.1.06") + 5] = '7';
  // Dropping one byte shortens the last image, hence NCP in the reason. A cut at 100 bytes is sure
  // to fall inside the head, since its signature line alone takes 133. The last row passes a
  // private key where a public one is needed.
  Row rows[] = {
      {"image byte", image, DATA + "/test-pub.pem", "digest of image NCP does not hold"},
      {"head byte", head, DATA + "/test-pub.pem", "signature does not hold"},
      {"another key", bytes, dir.path + "/other-pub.pem", "signature does not hold"},
      {"truncated", bytes.substr(0, bytes.size() - 1), DATA + "/test-pub.pem", "package ends inside image NCP"},
      {"cut in the head", bytes.substr(0, 100), DATA + "/test-pub.pem", "package ends inside its head"},
      {"not a key", bytes, DATA + "/test-key.pem", "not a PEM public key"},
  };
  for (const Row &row : rows) {
    // Adds the row's name to a failure message, as the rows share the same assertions.
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(otatest::writeFile(dir.file("bad.pkg"), row.bytes));
    Outcome r = hubpkg({"verify", "--pub", row.pub, dir.file("bad.pkg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, row.reason)) << r.out;
  }
}

// Pins the exit statuses: 0 for help, 2 for a command line that is wrong in itself, 1 for
// arguments that are well formed but whose names, versions, files or keys are refused. No create
// row may succeed, because the last check wants `pkg` missing or empty.
TEST_F(Hubpkg, usage_and_input_errors) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string key = DATA + "/test-key.pem";
  Row rows[] = {
      {{"-h"}, 0, "usage: hubpkg create"},
      {{"verify", "-h"}, 0, "usage: hubpkg create"},
      {{}, 2, "no command"},
      {{"sign"}, 2, "unknown command sign"},
      {{"create", "--key", key, "--out", pkg}, 2, "at least one NAME:VERSION:FILE"},
      {{"create", "--key", key, "--out", pkg, "KERNEL:1.0"}, 2, "not NAME:VERSION:FILE"},
      {{"create", "--key", key, "--out", pkg, "--bogus", "x"}, 2, "unknown option --bogus"},
      {{"verify", pkg}, 2, "verify needs --pub"},
      {{"create", "--key", key, "--out", pkg, "kernel:1.0:" + dir.file("ncp.gbl")}, 1, "image name is not"},
      {{"create", "--key", key, "--out", pkg, "K:1 0:" + dir.file("ncp.gbl")}, 1, "image version is not"},
      {{"create", "--key", key, "--out", pkg, "K:1:" + dir.file("none")}, 1, "is not a readable file"},
      {{"create", "--key", key, "--out", pkg, "K:1:" + dir.file("ncp.gbl"), "K:2:" + dir.file("ncp.gbl")},
       1,
       "listed twice"},
      {{"create", "--key", DATA + "/test-pub.pem", "--out", pkg, "K:1:" + dir.file("ncp.gbl")},
       1,
       "not a PEM private key"},
      {{"list", dir.file("none")}, 1, "cannot open"},
  };
  for (const Row &row : rows) {
    // The joined arguments identify the failing row, which has no name of its own.
    std::string line;
    for (const auto &a : row.args) {
      line += a + " ";
    }
    SCOPED_TRACE(line);
    Outcome r = hubpkg(row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_TRUE(contains(r.out, row.says)) << r.out;
  }
  // A failed create leaves no package behind.
  EXPECT_TRUE(otatest::readFile(pkg).empty());
}

// Twelve images stay below the limit of 16, so the byte limit must be what refuses them. An image
// line here takes at least 83 bytes; twelve of them with the 9-byte magic line and the 133-byte
// signature line need at least 1138, more than 1023.
TEST_F(Hubpkg, refuses_a_head_that_would_not_fit) {
  std::vector<std::string> args = {"create", "--key", DATA + "/test-key.pem", "--out", pkg};
  for (int i = 0; i < 12; ++i) {
    args.push_back("IMAGE" + std::to_string(i) + ":1.0.0:" + dir.file("ncp.gbl"));
  }
  Outcome r = hubpkg(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "head longer than 1023 bytes")) << r.out;
}

}  // namespace

namespace {

// OpenSSL itself, an independent verifier, accepts hubpkg's signature.
TEST_F(Hubpkg, openssl_verifies_the_head_signature) {
  ASSERT_EQ(create().status, 0);
  std::string bytes = otatest::readFile(pkg);
  // The + 1 steps over the newline, which ends the last image line and is part of the signed
  // bytes. `sig` is thus both the start of the signature line and the length of the signed text.
  size_t sig = bytes.find("\nsig ") + 1;
  ASSERT_TRUE(otatest::writeFile(dir.file("signed"), bytes.substr(0, sig)));
  std::string raw;
  // Skips the 4 characters of "sig " and turns the 128 hex digits into the 64 raw bytes that
  // openssl expects in its signature file.
  for (size_t i = sig + 4; i < sig + 4 + 128; i += 2) {
    raw += static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16));
  }
  ASSERT_TRUE(otatest::writeFile(dir.file("sig"), raw));
  // With -rawin openssl takes the file as the message itself and not as a digest of it, which
  // matches how ota_sign signs.
  auto p = hubtest::spawnProcess({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", DATA + "/test-pub.pem",
                                  "-rawin", "-in", dir.file("signed"), "-sigfile", dir.file("sig")});
  ASSERT_TRUE(p && hubtest::waitExit(*p, 30000));
  EXPECT_EQ(WEXITSTATUS(p->status), 0) << hubtest::outputOf(*p);
  EXPECT_TRUE(contains(hubtest::outputOf(*p), "Signature Verified Successfully"));
}

}  // namespace
