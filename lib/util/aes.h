// AES block cipher (128-, 192- and 256-bit keys) in the ECB, CBC and CTR modes.
//
// A compact byte-oriented implementation: no padding, no authentication; callers
// pass whole 16-byte blocks (CTR also takes a final partial block). The context
// is owned by the caller and used by one thread at a time; the tables are const.
//
// Fail closed: a context whose key length was refused, and a CBC call whose
// length is not a whole number of blocks, never leave plaintext where the caller
// asked for ciphertext; the output is zero-filled and the call reports -1.
#pragma once

#include <cstdint>

inline constexpr int32_t kAesBlockLen = 16;
inline constexpr int32_t kAesRoundKeyLen = 240;  // 15 round keys for 14 rounds

struct AesCtx_t {
  int32_t keyLen;                     // 16, 24 or 32; 0 after a refused key
  int32_t rounds;                     // 10, 12 or 14; 0 after a refused key
  uint8_t roundKey[kAesRoundKeyLen];  // (rounds + 1) * 16 bytes used
  uint8_t iv[kAesBlockLen];           // CBC chaining value or CTR counter block
  uint8_t buf[kAesBlockLen];          // scratch for the current block
};

// Expands key (keyLen bytes) into ctx and, when iv is not null, copies its 16
// bytes into ctx->iv (a null iv keeps the current one). Returns 0, or -1 for a
// key length other than 16, 24 or 32: the key schedule is then wiped and every
// later call on ctx zero-fills its output until a good Aes_Init.
int32_t Aes_Init(AesCtx_t *ctx, const uint8_t *key, const uint8_t *iv, int32_t keyLen);

// One block from in to out; in and out may be the same. Nothing happens when
// out is null.
void Aes_Ecb_Encrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out);
void Aes_Ecb_Decrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out);

// len bytes from in to out, chaining through ctx->iv; in and out may be the
// same; a null out only advances iv. Returns 0, or -1 when len is negative or
// not a multiple of 16 (or the key was refused): then iv is unchanged and out,
// if given, holds len zero bytes (nothing for a negative len).
int32_t Aes_Cbc_Encrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out, int32_t len);
int32_t Aes_Cbc_Decrypt(AesCtx_t *ctx, const uint8_t *in, uint8_t *out, int32_t len);

// En- or decrypts len bytes of buf in place with the counter in ctx->iv, which
// advances by one per block begun (a final partial block included). unused is
// not read; it stands where the CBC calls take their input. A refused key
// zero-fills buf.
void Aes_Ctr_Xcrypt(AesCtx_t *ctx, const uint8_t *unused, uint8_t *buf, int32_t len);
