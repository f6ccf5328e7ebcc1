// Package head: layout and parse round trips, the refusals, signature checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ota_pkg.h"
#include "ota_sign.h"
#include "ota_test_pkg.h"
#include "testsupport.h"

namespace {

// Checks the package head as text and as signed data. The head tests build lines by hand or
// through ota_pkg_head_layout and feed them to ota_pkg_head_parse, comparing the fields or the
// exact refusal. The OtaSign tests go on from a parsed head to ota_head_verify with real key
// files, because the verifier needs the lengths the parser found. DIGEST and SIG_LINE only have
// the right form, which is enough wherever no signature is checked.
const std::string DIGEST(64, 'a');

// Joins the five fields with single spaces and ends the line. Numbers are passed as text so that a
// test can write ones no integer holds, such as a leading zero or 2^64.
std::string line(const std::string &name, const std::string &version, const std::string &length,
                 const std::string &offset, const std::string &digest = DIGEST) {
  return name + " " + version + " " + length + " " + offset + " " + digest + "\n";
}

// 133 bytes: 4 for "sig ", 128 digits and the newline. The size calculations below count on it.
const std::string SIG_LINE = "sig " + std::string(128, '0') + "\n";

// Passes the length along, so the parser works on a byte count and needs no terminating zero.
ota_pkg_result parse(const std::string &bytes, ota_pkg_head_t *head) {
  return ota_pkg_head_parse(bytes.data(), bytes.size(), head);
}

TEST(OtaPkgHead, layout_then_parse_gives_the_same_images) {
  ota_pkg_head_t head{};
  const char *names[] = {"KERNEL", "ROOTFS_ZIP", "APP_ZIP", "MCU"};
  for (int i = 0; i < 4; ++i) {
    std::strcpy(head.images[i].name, names[i]);
    std::snprintf(head.images[i].version, sizeof head.images[i].version, "1.%d.0%d", i, i);
    head.images[i].length = 1000u * static_cast<unsigned>(i + 1) + 7;
    // Gives each image a digest of its own (0x00, 0x10, 0x20, 0x30 repeated), so that images mixed
    // up in the round trip would be noticed.
    std::memset(head.images[i].sha256, 0x10 * i, sizeof head.images[i].sha256);
  }
  head.count = 4;
  char text[OTA_PKG_HEAD_MAX + 1];
  ASSERT_EQ(ota_pkg_head_layout(&head, text, sizeof text), OTA_PKG_OK);
  // The layout writes the signed text and sets both lengths. head_length already counts the
  // signature line, which the caller has to append, as the size check below confirms.
  std::string bytes(text, static_cast<size_t>(head.signed_length));
  bytes += SIG_LINE;
  ASSERT_EQ(bytes.size(), static_cast<size_t>(head.head_length));
  bytes += std::string(9000, 'x');  // image bytes behind the head are not the head's

  ota_pkg_head_t back;
  ASSERT_EQ(parse(bytes, &back), OTA_PKG_OK);
  EXPECT_EQ(back.count, 4);
  EXPECT_EQ(back.head_length, head.head_length);
  EXPECT_EQ(back.signed_length, head.signed_length);
  uint64_t at = static_cast<uint64_t>(head.head_length);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(back.images[i].name, names[i]);
    EXPECT_STREQ(back.images[i].version, head.images[i].version);
    EXPECT_EQ(back.images[i].length, head.images[i].length);
    EXPECT_EQ(back.images[i].offset, at);  // one after the other behind the head
    EXPECT_EQ(std::memcmp(back.images[i].sha256, head.images[i].sha256, 32), 0);
    at += head.images[i].length;
  }
  EXPECT_EQ(ota_pkg_head_find(&back, "APP_ZIP"), &back.images[2]);
  // A name has to match as a whole; the beginning of "APP_ZIP" finds nothing.
  EXPECT_EQ(ota_pkg_head_find(&back, "APP"), nullptr);
}

TEST(OtaPkgHead, spelled_out_head_parses) {
  std::string text = std::string(OTA_PKG_MAGIC) + line("KERNEL", "1.1.06", "1048576", "400") +
                     line("ENV", "v-2+r3", "1", "18446744073709551614") + SIG_LINE;
  ota_pkg_head_t head;
  // This head takes 332 bytes while the first image starts at 400, so a gap is allowed. The parser
  // also does not ask for the image bytes to be present.
  ASSERT_EQ(parse(text, &head), OTA_PKG_OK);
  // 2^64 - 2 is the largest offset for an image of one byte: its end, 2^64 - 1, still fits into 64
  // bits.
  EXPECT_EQ(head.images[1].offset, 18446744073709551614ull);
  EXPECT_EQ(head.images[0].sha256[0], 0xaa);
  EXPECT_EQ(head.head_length, static_cast<int>(text.size()));
}

struct Refusal {
  const char *what;
  std::string bytes;
  ota_pkg_result result;
};

TEST(OtaPkgHead, refuses_what_is_not_a_sound_head) {
  const std::string M = OTA_PKG_MAGIC;
  const std::string ok = line("KERNEL", "1", "10", "300");
  // 223 bytes long, so the image offset 300 lies behind the head. The rows below start from this
  // sound form and spoil one thing.
  const std::string full = M + ok + SIG_LINE;
  // A head that fills 1023 bytes exactly, and one a byte longer.
  std::string pad = "V" + std::string(126, 'p');
  std::string big = M;
  // Adds lines of 96 bytes while there is room for one more and 240 bytes besides. It stops after
  // eight lines at 777 bytes, leaving enough for the LAST line and the signature.
  for (int i = 0; big.size() + 96 + 240 < OTA_PKG_HEAD_MAX; ++i) {
    big += line("I" + std::to_string(i), pad.substr(0, 20), "1", "2000");
  }
  std::string fill = line("LAST", "x", "1", "2000");
  // The bytes still lacking: 1023 - 777 - 133 - 79 = 34. They go into the version of LAST, which
  // becomes 35 characters long and brings the head to exactly 1023 bytes.
  size_t missing = OTA_PKG_HEAD_MAX - big.size() - SIG_LINE.size() - fill.size();
  std::string exact = big + line("LAST", "x" + std::string(missing, 'y'), "1", "2000") + SIG_LINE;
  ASSERT_EQ(exact.size(), static_cast<size_t>(OTA_PKG_HEAD_MAX));
  ota_pkg_head_t head;
  EXPECT_EQ(parse(exact, &head), OTA_PKG_OK);
  std::string over = big + line("LAST", "x" + std::string(missing + 1, 'y'), "1", "2000") + SIG_LINE;

  // The expected code also fixes where a fault is noticed. A carriage return counts as part of the
  // digest, the last field. A head without an end is TRUNCATED while more bytes could complete it
  // and TOO_LONG once 1023 have gone by. A number of 20 digits that exceeds 64 bits is OVERFLOW,
  // but one of 21 digits is already BAD_NUMBER.
  const Refusal rows[] = {
      {"one byte over 1023", over, OTA_PKG_TOO_LONG},
      {"no end in 1023 bytes", M + std::string(2000, 'A'), OTA_PKG_TOO_LONG},
      {"cut in the signature", full.substr(0, full.size() - 5), OTA_PKG_TRUNCATED},
      {"cut in the magic", M.substr(0, 4), OTA_PKG_TRUNCATED},
      {"empty", "", OTA_PKG_TRUNCATED},
      {"other magic", "hubpkg 2\n" + ok + SIG_LINE, OTA_PKG_BAD_MAGIC},
      {"four fields", M + "KERNEL 1 10 300\n" + SIG_LINE, OTA_PKG_BAD_LINE},
      {"six fields", M + "KERNEL 1 10 300 " + DIGEST + " x\n" + SIG_LINE, OTA_PKG_BAD_LINE},
      {"double space", M + "KERNEL  1 10 300 " + DIGEST + "\n" + SIG_LINE, OTA_PKG_BAD_LINE},
      {"carriage return", M + "KERNEL 1 10 300 " + DIGEST + "\r\n" + SIG_LINE, OTA_PKG_BAD_DIGEST},
      {"lower-case name", M + line("kernel", "1", "10", "300") + SIG_LINE, OTA_PKG_BAD_NAME},
      {"32-character name", M + line(std::string(32, 'K'), "1", "10", "300") + SIG_LINE, OTA_PKG_BAD_NAME},
      {"128-character version", M + line("K", std::string(128, 'v'), "10", "300") + SIG_LINE, OTA_PKG_BAD_VERSION},
      {"control byte in version", M + line("K", "1\x01", "10", "300") + SIG_LINE, OTA_PKG_BAD_VERSION},
      {"name twice", M + ok + ok + SIG_LINE, OTA_PKG_DUPLICATE},
      {"length 2^64", M + line("K", "1", "18446744073709551616", "300") + SIG_LINE, OTA_PKG_OVERFLOW},
      {"offset + length past 2^64", M + line("K", "1", "2", "18446744073709551615") + SIG_LINE, OTA_PKG_OVERFLOW},
      {"21 digits", M + line("K", "1", "100000000000000000000", "300") + SIG_LINE, OTA_PKG_BAD_NUMBER},
      {"leading zero", M + line("K", "1", "010", "300") + SIG_LINE, OTA_PKG_BAD_NUMBER},
      {"sign", M + line("K", "1", "+10", "300") + SIG_LINE, OTA_PKG_BAD_NUMBER},
      {"negative", M + line("K", "1", "-1", "300") + SIG_LINE, OTA_PKG_BAD_NUMBER},
      {"empty image", M + line("K", "1", "0", "300") + SIG_LINE, OTA_PKG_EMPTY_IMAGE},
      {"image inside the head", M + line("K", "1", "10", "20") + SIG_LINE, OTA_PKG_BAD_OFFSET},
      {"upper-case digest", M + line("K", "1", "10", "300", std::string(64, 'A')) + SIG_LINE, OTA_PKG_BAD_DIGEST},
      {"short digest", M + line("K", "1", "10", "300", std::string(63, 'a')) + SIG_LINE, OTA_PKG_BAD_DIGEST},
      {"no image", M + SIG_LINE, OTA_PKG_NO_IMAGE},
      {"short signature", M + ok + "sig " + std::string(127, '0') + "\n", OTA_PKG_BAD_SIG},
  };
  for (const Refusal &row : rows) {
    SCOPED_TRACE(row.what);
    // The second parse is for the message alone; it runs only when the comparison fails.
    EXPECT_EQ(parse(row.bytes, &head), row.result) << ota_pkg_result_text(parse(row.bytes, &head));
  }

  std::string many = M;
  // Magic and signature leave 1023 - 9 - 133 = 881 bytes for image lines, so even at 75 bytes each
  // no more than 11 fit.
  for (int i = 0; i < 17; ++i) {
    many += line("I" + std::to_string(i), "1", "1", "1000");
  }
  // An image line takes at least 75 bytes: 17 of them never fit a head.
  EXPECT_EQ(parse(many + SIG_LINE, &head), OTA_PKG_TOO_LONG);
}

TEST(OtaPkgHead, layout_refuses_a_head_that_would_not_fit) {
  ota_pkg_head_t head{};
  // With a 40-character version each line takes about 120 bytes. Nine of them come to some 1080,
  // past 1023 even without magic and signature.
  for (int i = 0; i < 9; ++i) {
    std::snprintf(head.images[i].name, sizeof head.images[i].name, "IMAGE%d", i);
    std::snprintf(head.images[i].version, sizeof head.images[i].version, "%s", std::string(40, 'v').c_str());
    head.images[i].length = 1;
  }
  head.count = 9;
  char text[OTA_PKG_HEAD_MAX + 1];
  EXPECT_EQ(ota_pkg_head_layout(&head, text, sizeof text), OTA_PKG_TOO_LONG);
  head.count = 0;
  EXPECT_EQ(ota_pkg_head_layout(&head, text, sizeof text), OTA_PKG_NO_IMAGE);
}

// Two key pairs, so that a signature can be tried against a valid key that did not make it.
class OtaSign : public ::testing::Test {
 protected:
  hubtest::TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(otatest::makeKeys(dir.path, "a"));
    ASSERT_TRUE(otatest::makeKeys(dir.path, "b"));
  }
  std::string key(const char *stem) const { return dir.path + "/" + stem + "-key.pem"; }
  std::string pub(const char *stem) const { return dir.path + "/" + stem + "-pub.pem"; }
  // Returns -2 when the head does not parse and otherwise the verifier's answer, 0 or -1, so a
  // test can tell a wrong signature from broken text. The key belongs to this method and is freed
  // whatever the answer was.
  int verify(const std::string &pkg, const std::string &pub_path) {
    ota_pkg_head_t head;
    if (ota_pkg_head_parse(pkg.data(), pkg.size(), &head) != OTA_PKG_OK) {
      return -2;
    }
    char why[256];
    EVP_PKEY *k = ota_key_load_public(pub_path.c_str(), why, sizeof why);
    int rc = ota_head_verify(k, pkg.data(), &head);
    ota_key_free(k);
    return rc;
  }
};

TEST_F(OtaSign, signed_head_holds_for_its_key_only) {
  std::string pkg = otatest::buildPackage(key("a"), {{"KERNEL", "1.1.06", "kernel bytes"}});
  ASSERT_FALSE(pkg.empty());
  EXPECT_EQ(verify(pkg, pub("a")), 0);
  EXPECT_EQ(verify(pkg, pub("b")), -1);
}

TEST_F(OtaSign, every_signed_head_byte_counts) {
  std::string pkg = otatest::buildPackage(key("a"), {{"KERNEL", "1.1.06", "kernel bytes"}});
  ota_pkg_head_t head;
  ASSERT_EQ(ota_pkg_head_parse(pkg.data(), pkg.size(), &head), OTA_PKG_OK);
  // A changed byte that still parses: a version digit, a digest digit, a signature digit.
  const size_t spots[] = {pkg.find("1.1.06") + 5, pkg.find("\nsig ") - 1, pkg.find("sig ") + 4};
  for (size_t at : spots) {
    SCOPED_TRACE(at);
    std::string t = pkg;
    // Always changes the character, as '0' becomes '1' and anything else becomes '0'. The result
    // is still a valid digit in the version, the digest and the signature, so the text keeps its
    // form.
    t[at] = t[at] == '0' ? '1' : '0';
    EXPECT_NE(verify(t, pub("a")), 0);
  }
  // The untouched package still verifies, so the refusals above come from the changed bytes and
  // not from the key or the setup.
  EXPECT_EQ(verify(pkg, pub("a")), 0);
}

TEST_F(OtaSign, keys_that_are_not_ed25519_pem_are_refused) {
  char why[256] = "";
  EXPECT_EQ(ota_key_load_public((dir.path + "/none.pem").c_str(), why, sizeof why), nullptr);
  EXPECT_NE(std::strstr(why, "cannot open"), nullptr) << why;
  // Begins like a PEM file but has no closing line and far too little data for a key, so it can be
  // opened and fails only when it is read.
  ASSERT_TRUE(otatest::writeFile(dir.file("junk.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n"));
  EXPECT_EQ(ota_key_load_public(dir.file("junk.pem").c_str(), why, sizeof why), nullptr);
  // A private key file is not a public key, and the other way round.
  EXPECT_EQ(ota_key_load_public(key("a").c_str(), why, sizeof why), nullptr);
  EXPECT_EQ(ota_key_load_private(pub("a").c_str(), why, sizeof why), nullptr);
}

TEST(OtaSha256, known_digest) {
  ota_sha256_t s;
  unsigned char d[32];
  // The three steps go in this order on one state, and each reports success with 0. The digest is
  // ready only after the last.
  ASSERT_EQ(ota_sha256_begin(&s), 0);
  ASSERT_EQ(ota_sha256_update(&s, "abc", 3), 0);
  ASSERT_EQ(ota_sha256_end(&s, d), 0);
  // Two digits for each of the 32 bytes and one place for the terminating zero.
  char hex[65];
  ota_pkg_hex(d, 32, hex);
  // The published SHA-256 test value for "abc", so the check does not depend on digests computed
  // by the same code.
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
