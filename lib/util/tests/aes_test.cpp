/*
 * Runs the AES routines against the published FIPS-197 and SP 800-38A vectors and pins down how a
 * context behaves from one call to the next. Vectors are kept as hex text, turned into bytes by
 * hex() and fed to init(), which hands back a keyed context. CBC and CTR move ctx.iv forward as
 * they work, so a test that wants to start a message again must build its context anew. The later
 * tests fix what happens with null arguments, refused key lengths and byte counts that are not
 * whole blocks.
 */
#include "util/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes two digits per byte, so a single digit left over at the end is dropped. s[0] has to be
// tested before s[1]: on an empty text s[1] would lie behind the terminator. A pair that does not
// start with a hex digit makes std::stoi throw.
std::vector<uint8_t> hex(const char *s) {
  std::vector<uint8_t> v;
  for (; s[0] != '\0' && s[1] != '\0'; s += 2) {
    v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  }
  return v;
}

struct KeyCase {
  const char *name;
  const char *key;
  const char *cipher;  // FIPS-197 appendix C: ECB of 00112233..ff
};

// Order matters: rounds_follow_key_length takes the row number as the key size step, so the rows
// must go 16, 24, 32 bytes.
const KeyCase kFips197[] = {
    {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

// SP 800-38A: four plaintext blocks shared by every mode and key.
constexpr char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

struct ModeCase {
  const char *name;
  const char *key;
  const char *cbc;  // F.2 with iv 000102..0f
  const char *ctr;  // F.5 with counter f0f1..ff
};

// Tests pick rows by number: 0 has a 16-byte key, 1 a 24-byte key and 2 a 32-byte key. The 16
// passed to Aes_Init in null_iv_keeps_the_current_chain relies on row 0 keeping its size.
const ModeCase kSp80038a[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

const auto kCbcIv = hex("000102030405060708090a0b0c0d0e0f");
const auto kCtrIv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

// The 0xEE fill makes a field that Aes_Init forgets to set show up as odd data instead of a lucky
// zero. An empty iv is passed as null, which leaves ctx.iv at the fill value; ECB does not need
// it. EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one.
AesCtx_t init(const char *key, const std::vector<uint8_t> &iv) {
  AesCtx_t ctx;
  std::memset(&ctx, 0xEE, sizeof ctx);
  const auto k = hex(key);
  EXPECT_EQ(Aes_Init(&ctx, k.data(), iv.empty() ? nullptr : iv.data(), static_cast<int32_t>(k.size())), 0);
  return ctx;
}

TEST(Aes, fips197_ecb_encrypts_and_decrypts) {
  const auto plain = hex("00112233445566778899aabbccddeeff");
  for (const auto &c : kFips197) {
    SCOPED_TRACE(c.name);
    AesCtx_t ctx = init(c.key, {});
    uint8_t out[16];
    Aes_Ecb_Encrypt(&ctx, plain.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex(c.cipher));
    Aes_Ecb_Decrypt(&ctx, out, out);  // in place
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);
  }
}

// Worked out by row: i = 0, 1, 2 gives key lengths 16, 24, 32 and rounds 10, 12, 14, that is
// keyLen / 4 + 6.
TEST(Aes, rounds_follow_key_length) {
  const int32_t want[] = {10, 12, 14};
  for (int i = 0; i < 3; ++i) {
    const AesCtx_t ctx = init(kFips197[i].key, {});
    EXPECT_EQ(ctx.rounds, want[i]);
    EXPECT_EQ(ctx.keyLen, 16 + 8 * i);
  }
}

TEST(Aes, sp800_38a_cbc_separate_and_in_place) {
  const auto plain = hex(kPlain);
  for (const auto &c : kSp80038a) {
    SCOPED_TRACE(c.name);
    const auto cipher = hex(c.cbc);
    AesCtx_t ctx = init(c.key, kCbcIv);
    std::vector<uint8_t> out(64, 0x55);
    ASSERT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), out.data(), 64), 0);
    EXPECT_EQ(out, cipher);

    // Encrypting left the last cipher block in ctx.iv. Decryption has to start from the original
    // iv again, or the first plaintext block would come out wrong.
    ctx = init(c.key, kCbcIv);
    ASSERT_EQ(Aes_Cbc_Decrypt(&ctx, cipher.data(), out.data(), 64), 0);
    EXPECT_EQ(out, plain);

    // The same vectors with one buffer as input and output. Decryption is the delicate direction:
    // each cipher block is still needed to unchain the next one after its place has been
    // overwritten with plaintext.
    std::vector<uint8_t> buf = plain;
    ctx = init(c.key, kCbcIv);
    ASSERT_EQ(Aes_Cbc_Encrypt(&ctx, buf.data(), buf.data(), 64), 0);
    EXPECT_EQ(buf, cipher);
    ctx = init(c.key, kCbcIv);
    ASSERT_EQ(Aes_Cbc_Decrypt(&ctx, buf.data(), buf.data(), 64), 0);
    EXPECT_EQ(buf, plain);
  }
}

TEST(Aes, cbc_calls_continue_one_message) {
  const auto plain = hex(kPlain);
  const auto cipher = hex(kSp80038a[0].cbc);
  AesCtx_t ctx = init(kSp80038a[0].key, kCbcIv);
  std::vector<uint8_t> out(64);
  // One block, then three. The second call must chain from the cipher block that the first one
  // left in ctx.iv; only then do both pieces together equal the 64-byte result.
  ASSERT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), out.data(), 16), 0);
  ASSERT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data() + 16, out.data() + 16, 48), 0);
  EXPECT_EQ(out, cipher);
}

TEST(Aes, cbc_with_null_out_leaves_last_cipher_block_in_iv) {
  const auto plain = hex(kPlain);
  const auto cipher = hex(kSp80038a[1].cbc);
  AesCtx_t ctx = init(kSp80038a[1].key, kCbcIv);
  // With no output buffer the chain still runs over all four blocks, and its result can be read
  // from ctx.iv: the last 16 bytes of the ciphertext. The return value stays 0, so a null out is
  // not an error here.
  ASSERT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), nullptr, 64), 0);
  EXPECT_EQ(std::vector<uint8_t>(ctx.iv, ctx.iv + 16), std::vector<uint8_t>(cipher.end() - 16, cipher.end()));
}

TEST(Aes, sp800_38a_ctr_encrypts_and_decrypts_in_place) {
  const auto plain = hex(kPlain);
  for (const auto &c : kSp80038a) {
    SCOPED_TRACE(c.name);
    AesCtx_t ctx = init(c.key, kCtrIv);
    std::vector<uint8_t> buf = plain;
    // The null second argument leaves the counter that init() put into the context in use. CTR
    // only XORs a key stream onto the data, so the same call encrypts and decrypts, provided that
    // the counter is set back in between.
    Aes_Ctr_Xcrypt(&ctx, nullptr, buf.data(), 64);
    EXPECT_EQ(buf, hex(c.ctr));
    ctx = init(c.key, kCtrIv);
    Aes_Ctr_Xcrypt(&ctx, nullptr, buf.data(), 64);
    EXPECT_EQ(buf, plain);
  }
}

TEST(Aes, ctr_counter_carries_through_ff_bytes) {
  // The counter is one big-endian number: adding 1 to a tail of 00 00 ff ff must carry through two
  // bytes and give 00 01 00 00.
  AesCtx_t ctx = init(kSp80038a[0].key, hex("0000000000000000000000000000ffff"));
  uint8_t buf[16] = {};
  Aes_Ctr_Xcrypt(&ctx, nullptr, buf, 16);
  EXPECT_EQ(std::vector<uint8_t>(ctx.iv + 12, ctx.iv + 16), hex("00010000"));

  std::memset(ctx.iv, 0xFF, 16);  // the whole counter wraps to zero
  // A single byte still uses up a whole counter value, so the step from all FF to all zero happens
  // here too.
  Aes_Ctr_Xcrypt(&ctx, nullptr, buf, 1);
  EXPECT_EQ(std::vector<uint8_t>(ctx.iv, ctx.iv + 16), std::vector<uint8_t>(16, 0));
}

TEST(Aes, ctr_over_20_bytes_changes_exactly_20_and_advances_by_2) {
  const auto plain = hex(kPlain);
  AesCtx_t ctx = init(kSp80038a[0].key, kCtrIv);
  // 20 bytes are one full block and 4 bytes of a second. The buffer holds 4 bytes more than are
  // processed, so that writing the rest of the second block would be noticed.
  std::vector<uint8_t> buf(plain.begin(), plain.begin() + 24);
  Aes_Ctr_Xcrypt(&ctx, nullptr, buf.data(), 20);
  const auto want = hex(kSp80038a[0].ctr);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 20), std::vector<uint8_t>(want.begin(), want.begin() + 20));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 20, buf.end()),
            std::vector<uint8_t>(plain.begin() + 20, plain.begin() + 24));
  auto iv = kCtrIv;
  iv[15] = 0x01;
  iv[14] = 0xFF;  // f0..fe ff + 2 = f0..ff 01
  EXPECT_EQ(std::vector<uint8_t>(ctx.iv, ctx.iv + 16), iv);
}

TEST(Aes, null_iv_keeps_the_current_chain) {
  AesCtx_t ctx = init(kSp80038a[0].key, kCbcIv);
  // kCbcIv starts with 00, so 0x42 tells a kept iv apart from one that was set again.
  ctx.iv[0] = 0x42;
  const auto k = hex(kSp80038a[0].key);
  ASSERT_EQ(Aes_Init(&ctx, k.data(), nullptr, 16), 0);
  EXPECT_EQ(ctx.iv[0], 0x42);
}

TEST(Aes, ecb_with_null_out_does_nothing) {
  AesCtx_t ctx = init(kFips197[0].key, {});
  // A copy of the whole context, so that the comparison covers the key schedule and the iv and not
  // just chosen fields.
  const AesCtx_t before = ctx;
  const uint8_t in[16] = {};
  Aes_Ecb_Encrypt(&ctx, in, nullptr);
  Aes_Ecb_Decrypt(&ctx, in, nullptr);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

TEST(Aes, refused_key_length_fails_closed) {
  const auto plain = hex(kPlain);
  // The lengths lie right beside valid ones (15, 17, 31, 33), between them on a 4-byte step (20),
  // or are empty and negative.
  for (int32_t len : {0, 15, 17, 20, 31, 33, -1}) {
    SCOPED_TRACE(len);
    // The context gets a valid key first. A refused Aes_Init must therefore drop a working
    // schedule, which rounds == 0 records, and not leave the old key in use.
    AesCtx_t ctx = init(kSp80038a[0].key, kCbcIv);
    const auto key = hex(kSp80038a[2].key);
    EXPECT_EQ(Aes_Init(&ctx, key.data(), nullptr, len), -1);
    EXPECT_EQ(ctx.rounds, 0);

    std::vector<uint8_t> buf = plain;
    // Each mode is run in place over the plaintext. A routine that merely returned early would
    // leave that plaintext in the buffer, where a caller could take it for ciphertext; zeroes are
    // required instead.
    Aes_Ecb_Encrypt(&ctx, buf.data(), buf.data());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), std::vector<uint8_t>(16, 0));
    buf = plain;
    EXPECT_EQ(Aes_Cbc_Encrypt(&ctx, buf.data(), buf.data(), 64), -1);
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0));
    buf = plain;
    Aes_Ctr_Xcrypt(&ctx, nullptr, buf.data(), 64);
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0));
  }
}

TEST(Aes, cbc_length_not_whole_blocks_is_refused) {
  const auto plain = hex(kPlain);
  for (int32_t len : {1, 15, 17, 63}) {
    SCOPED_TRACE(len);
    AesCtx_t ctx = init(kSp80038a[0].key, kCbcIv);
    std::vector<uint8_t> out(64, 0x55);
    // A refused length clears the output up to len and leaves the iv alone. For len 17 that means
    // 17 zero bytes and then 0x55 up to the end.
    EXPECT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), out.data(), len), -1);
    EXPECT_EQ(std::vector<uint8_t>(ctx.iv, ctx.iv + 16), kCbcIv);
    for (int32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(i)], i < len ? 0x00 : 0x55) << i;  // nothing beyond len
    }
    EXPECT_EQ(Aes_Cbc_Decrypt(&ctx, plain.data(), out.data(), len), -1);
    EXPECT_EQ(std::vector<uint8_t>(ctx.iv, ctx.iv + 16), kCbcIv);
  }
  AesCtx_t ctx = init(kSp80038a[0].key, kCbcIv);
  std::vector<uint8_t> out(16, 0x55);
  // -16 is a multiple of 16, so a test of the remainder alone would let it through; the sign has
  // to be checked as well. Length 0 is valid and succeeds without writing.
  EXPECT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), out.data(), -16), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x55));
  EXPECT_EQ(Aes_Cbc_Encrypt(&ctx, plain.data(), out.data(), 0), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x55));
}

}  // namespace
