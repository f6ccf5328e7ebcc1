/*
 * Encrypts and decrypts 16-byte blocks with AES and builds the ECB, CBC and CTR modes on top. The
 * substitution tables are computed at compile time from their definition. Aes_Init must come
 * first: it fixes the round count and expands the key into ctx, from which encryptBlock and
 * decryptBlock take their round keys. The CBC and CTR calls work in ctx->buf and leave the next
 * chaining value or counter in ctx->iv, so a later call carries on from the earlier one and the
 * order of calls matters.
 */
#include "util/aes.h"

#include <array>
#include <cstring>

namespace {

constexpr int kNb = 4;  // columns of the state

// Doubles x in GF(2^8). A bit shifted out of the byte is reduced by 0x1B: 0x80 becomes 0x1B, while
// 0x57 simply becomes 0xAE.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

// Multiplies in GF(2^8) by adding, with XOR, the doublings of a that b's bits select. For 0x57
// times 0x13, bits 0, 1 and 4 pick 0x57, 0xAE and 0x07, which give 0xFE.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) {
      p ^= a;
    }
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The S-box from its definition: multiplicative inverse in GF(2^8), then the
// affine map with constant 0x63. p walks the powers of 3 and q the powers of
// its inverse, so q is p's inverse at every step.
constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  uint8_t p = 1;
  uint8_t q = 1;
  do {
    // p is multiplied by 3 here and q divided by 3 below: from 1 they go to 3 and 0xF6. The powers
    // of 3 run through the 255 nonzero bytes, so the loop fills every entry but s[0].
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0x00));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) {
      q ^= 0x09;
    }
    s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;  // 0 has no inverse
  return s;
}

constexpr std::array<uint8_t, 256> makeInvSbox(const std::array<uint8_t, 256> &s) {
  std::array<uint8_t, 256> inv{};
  for (unsigned i = 0; i < 256; ++i) {
    inv[s[i]] = static_cast<uint8_t>(i);
  }
  return inv;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = makeInvSbox(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x00] == 0x52);

// Round constants; entry 0 is never used.
constexpr std::array<uint8_t, 11> kRcon{0x8D, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

using State = uint8_t[16];  // column order: byte 4c + r is row r of column c

void addRoundKey(State &s, const uint8_t *rk) {
  for (int i = 0; i < 16; ++i) {
    s[i] ^= rk[i];
  }
}

void subBytes(State &s, const std::array<uint8_t, 256> &box) {
  for (auto &b : s) {
    b = box[b];
  }
}

// Row r rotates left by r (dir 1) or right by r (dir -1).
void shiftRows(State &s, int dir) {
  for (int r = 1; r < 4; ++r) {
    uint8_t row[4];
    for (int c = 0; c < 4; ++c) {
      // The + 4 keeps the index from going negative: for c = 0, r = 3, dir = -1 it is (0 - 3 + 4)
      // % 4 = 1.
      row[c] = s[4 * ((c + dir * r + 4) % 4) + r];
    }
    for (int c = 0; c < 4; ++c) {
      s[4 * c + r] = row[c];
    }
  }
}

void mixColumns(State &s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    // This equals 2*a0 + 3*a1 + a2 + a3 in the field, with a single doubling per byte. The column
    // DB 13 53 45 gives 05 ^ 8B = 8E here.
    col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(a0 ^ a1));
    col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(a1 ^ a2));
    col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(a2 ^ a3));
    col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(a3 ^ a0));
  }
}

void invMixColumns(State &s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
    col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
    col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
    col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  }
}

void encryptBlock(const AesCtx_t &ctx, State &s) {
  addRoundKey(s, ctx.roundKey);
  for (int round = 1; round <= ctx.rounds; ++round) {
    subBytes(s, kSbox);
    shiftRows(s, 1);
    if (round != ctx.rounds) {
      mixColumns(s);
    }
    addRoundKey(s, ctx.roundKey + 16 * round);
  }
}

// Undoes encryptBlock from the last round key back to key 0. The key is removed before
// invMixColumns because encryption added it after mixColumns; round 0 has no mixing to undo.
void decryptBlock(const AesCtx_t &ctx, State &s) {
  addRoundKey(s, ctx.roundKey + 16 * ctx.rounds);
  for (int round = ctx.rounds - 1; round >= 0; --round) {
    shiftRows(s, -1);
    subBytes(s, kInvSbox);
    addRoundKey(s, ctx.roundKey + 16 * round);
    if (round != 0) {
      invMixColumns(s);
    }
  }
}

// Also bounds the key access: 14 rounds need 15 * 16 = 240 bytes, exactly the size of roundKey.
bool usable(const AesCtx_t &ctx) { return ctx.rounds == 10 || ctx.rounds == 12 || ctx.rounds == 14; }

void keyExpansion(AesCtx_t &ctx, const uint8_t *key) {
  const int nk = ctx.keyLen / 4;
  // Gives 44, 52 or 60 words for a key of 4, 6 or 8 words.
  const int words = kNb * (ctx.rounds + 1);
  uint8_t *w = ctx.roundKey;
  std::memcpy(w, key, static_cast<size_t>(ctx.keyLen));
  for (int i = nk; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // Kept because t[0] is overwritten before t[3] needs its old value.
      const uint8_t first = t[0];
      t[0] = kSbox[t[1]] ^ kRcon[static_cast<size_t>(i / nk)];
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    } else if (nk > 6 && i % nk == 4) {
      // Extra substitution for 32-byte keys alone, halfway between two round constants: words 12,
      // 20, 28 and so on.
      for (auto &b : t) {
        b = kSbox[b];
      }
    }
    for (int j = 0; j < 4; ++j) {
      w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }
  }
}

// A length of 0 is accepted and does nothing. A length of 20 zero-fills 20 bytes of out and
// returns -1.
int32_t cbcRefuse(const AesCtx_t &ctx, uint8_t *out, int32_t len) {
  if (usable(ctx) && len >= 0 && len % kAesBlockLen == 0) {
    return 0;
  }
  if (out != nullptr && len > 0) {
    std::memset(out, 0, static_cast<size_t>(len));
  }
  return -1;
}

}  // namespace

int32_t Aes_Init(AesCtx_t *ctx, const uint8_t *key, const uint8_t *iv, int32_t keyLen) {
  int32_t rounds = 0;
  switch (keyLen) {
    case 16:
      rounds = 10;
      break;
    case 24:
      rounds = 12;
      break;
    case 32:
      rounds = 14;
      break;
    default:
      break;
  }
  // Copied before the key length is judged, so a refused key still replaces the iv.
  if (iv != nullptr) {
    std::memcpy(ctx->iv, iv, kAesBlockLen);
  }
  if (rounds == 0) {
    // An unsupported key must not leave an old schedule usable.
    ctx->keyLen = 0;
    ctx->rounds = 0;
    std::memset(ctx->roundKey, 0, sizeof ctx->roundKey);
    return -1;
  }
  ctx->keyLen = keyLen;
  ctx->rounds = rounds;
  keyExpansion(*ctx, key);
  return 0;
}

void Aes_Ecb_Encrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out) {
  if (out == nullptr) {
    return;
  }
  if (!usable(*ctx)) {
    std::memset(out, 0, kAesBlockLen);
    return;
  }
  std::memmove(out, in, kAesBlockLen);
  encryptBlock(*ctx, *reinterpret_cast<State *>(out));
}

void Aes_Ecb_Decrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out) {
  if (out == nullptr) {
    return;
  }
  if (!usable(*ctx)) {
    std::memset(out, 0, kAesBlockLen);
    return;
  }
  std::memmove(out, in, kAesBlockLen);
  decryptBlock(*ctx, *reinterpret_cast<State *>(out));
}

int32_t Aes_Cbc_Encrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out, int32_t len) {
  if (cbcRefuse(*ctx, out, len) != 0) {
    return -1;
  }
  // off is 64-bit because the last step can pass the int32_t range: 2147483632 + 16 does not fit.
  for (int64_t off = 0; off < len; off += kAesBlockLen) {
    std::memcpy(ctx->buf, in + off, kAesBlockLen);
    for (int i = 0; i < kAesBlockLen; ++i) {
      ctx->buf[i] ^= ctx->iv[i];
    }
    encryptBlock(*ctx, ctx->buf);
    // The ciphertext block is XORed into the next plaintext block, also across calls.
    std::memcpy(ctx->iv, ctx->buf, kAesBlockLen);
    if (out != nullptr) {
      std::memcpy(out + off, ctx->buf, kAesBlockLen);
    }
  }
  return 0;
}

int32_t Aes_Cbc_Decrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out, int32_t len) {
  if (cbcRefuse(*ctx, out, len) != 0) {
    return -1;
  }
  for (int64_t off = 0; off < len; off += kAesBlockLen) {
    std::memcpy(ctx->buf, in + off, kAesBlockLen);
    decryptBlock(*ctx, ctx->buf);
    for (int i = 0; i < kAesBlockLen; ++i) {
      ctx->buf[i] ^= ctx->iv[i];
    }
    // Saved before out is written, so in-place decryption keeps its chain.
    std::memcpy(ctx->iv, in + off, kAesBlockLen);
    if (out != nullptr) {
      std::memcpy(out + off, ctx->buf, kAesBlockLen);
    }
  }
  return 0;
}

void Aes_Ctr_Xcrypt(AesCtx_t *ctx, const uint8_t *unused, uint8_t *buf, int32_t len) {
  (void)unused;
  if (buf == nullptr || len <= 0) {
    return;
  }
  if (!usable(*ctx)) {
    std::memset(buf, 0, static_cast<size_t>(len));
    return;
  }
  for (int64_t off = 0; off < len; off += kAesBlockLen) {
    std::memcpy(ctx->buf, ctx->iv, kAesBlockLen);
    encryptBlock(*ctx, ctx->buf);
    // Adds one to a big-endian counter: a tail of 00 FF becomes 01 00, and sixteen FF bytes wrap
    // to zero.
    for (int i = kAesBlockLen - 1; i >= 0; --i) {
      if (++ctx->iv[i] != 0) {
        break;
      }
    }
    // For len 20 the blocks cover 16 and 4 bytes. The 12 unused keystream bytes are lost, so a
    // stream split over several calls has to be cut at multiples of 16.
    const int64_t n = len - off < kAesBlockLen ? len - off : kAesBlockLen;
    for (int64_t i = 0; i < n; ++i) {
      buf[off + i] ^= ctx->buf[i];
    }
  }
}
