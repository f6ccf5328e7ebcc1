/*
 * Loads Ed25519 keys, signs and verifies byte ranges with them, and computes SHA-256 in steps, all
 * through libcrypto. A loaded key is passed to ota_sign or ota_verify and released by the caller;
 * ota_head_verify applies ota_verify to the signed part of a parsed head. The hash calls share the
 * context in ota_sha256_t and run in the order begin, update, end.
 */
#include "ota_sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using PemReader = EVP_PKEY *(*)(FILE *, EVP_PKEY **, pem_password_cb *, void *);

// `read` decides which kind of PEM block is accepted, `kind` just words the message. The caller
// owns the returned key.
EVP_PKEY *loadKey(const char *path, PemReader read, const char *kind, char *why, size_t why_size) {
  FILE *f = path != nullptr ? std::fopen(path, "re") : nullptr;
  if (f == nullptr) {
    std::snprintf(why, why_size, "cannot open %s key %s: %s", kind, path ? path : "(none)",
                  path ? std::strerror(errno) : "no path");
    return nullptr;
  }
  // No pass phrase prompt: a tool run by scripts must not wait on a terminal.
  EVP_PKEY *key = read(f, nullptr, nullptr, const_cast<char *>(""));
  std::fclose(f);
  // Clears what the PEM reader left in the thread's error queue, so a later OpenSSL call is not
  // blamed for it.
  ERR_clear_error();
  if (key == nullptr) {
    std::snprintf(why, why_size, "%s is not a PEM %s key", path, kind);
    return nullptr;
  }
  // A PEM file can hold other key types, such as RSA. Signing and verifying here pass no digest
  // and use 64-byte signatures, which fits Ed25519.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    std::snprintf(why, why_size, "%s is not an Ed25519 key", path);
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace

EVP_PKEY *ota_key_load_public(const char *path, char *why, size_t why_size) {
  return loadKey(path, PEM_read_PUBKEY, "public", why, why_size);
}

EVP_PKEY *ota_key_load_private(const char *path, char *why, size_t why_size) {
  return loadKey(path, PEM_read_PrivateKey, "private", why, why_size);
}

void ota_key_free(EVP_PKEY *key) { EVP_PKEY_free(key); }

int ota_sign(EVP_PKEY *key, const void *bytes, size_t n, unsigned char sig[OTA_PKG_SIG_BYTES]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Goes in as the room in `sig` and comes back as the bytes written.
  size_t len = OTA_PKG_SIG_BYTES;
  // Ed25519 signs the message in one pass, with no separate digest.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, static_cast<const unsigned char *>(bytes), n) == 1 &&
            len == OTA_PKG_SIG_BYTES;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok ? 0 : -1;
}

int ota_verify(EVP_PKEY *key, const void *bytes, size_t n, const unsigned char sig[OTA_PKG_SIG_BYTES]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig, OTA_PKG_SIG_BYTES, static_cast<const unsigned char *>(bytes), n) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  // A signature that does not match and an error inside OpenSSL both give -1.
  return ok ? 0 : -1;
}

int ota_head_verify(EVP_PKEY *key, const char *text, const ota_pkg_head_t *head) {
  // A zeroed head has signed_length 0 and is refused here; a negative one would become a huge size
  // in the cast below.
  if (key == nullptr || text == nullptr || head == nullptr || head->signed_length <= 0) {
    return -1;
  }
  return ota_verify(key, text, static_cast<size_t>(head->signed_length), head->sig);
}

int ota_sha256_begin(ota_sha256_t *s) {
  s->ctx = EVP_MD_CTX_new();
  if (s->ctx == nullptr || EVP_DigestInit_ex(s->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(s->ctx);
    // With a null context, update and end fail as well instead of using freed memory.
    s->ctx = nullptr;
    return -1;
  }
  return 0;
}

int ota_sha256_update(ota_sha256_t *s, const void *bytes, size_t n) {
  return s->ctx != nullptr && EVP_DigestUpdate(s->ctx, bytes, n) == 1 ? 0 : -1;
}

// A null `digest` abandons the hash: the context is released and the result is -1. Clearing the
// pointer lets end be called twice.
int ota_sha256_end(ota_sha256_t *s, unsigned char digest[OTA_PKG_DIGEST_BYTES]) {
  unsigned int len = 0;
  bool ok = s->ctx != nullptr && digest != nullptr && EVP_DigestFinal_ex(s->ctx, digest, &len) == 1 &&
            len == OTA_PKG_DIGEST_BYTES;
  EVP_MD_CTX_free(s->ctx);
  s->ctx = nullptr;
  return ok ? 0 : -1;
}
