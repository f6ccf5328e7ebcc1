// Package signature and image digests: the one verifier of the download library
// and hubpkg, on libcrypto's EVP interface. Keys are PEM files as OpenSSL makes
// them (`openssl genpkey -algorithm ed25519`); only Ed25519 keys are accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ota_pkg.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

// Load a key; null with the reason in `why` (a file that is missing, not PEM, or not
// Ed25519). Release with ota_key_free.
EVP_PKEY *ota_key_load_public(const char *path, char *why, size_t why_size);
EVP_PKEY *ota_key_load_private(const char *path, char *why, size_t why_size);
void ota_key_free(EVP_PKEY *key);

// Ed25519 over `n` bytes. Sign: 0 or -1. Verify: 0 when `sig` holds.
int ota_sign(EVP_PKEY *key, const void *bytes, size_t n, unsigned char sig[OTA_PKG_SIG_BYTES]);
int ota_verify(EVP_PKEY *key, const void *bytes, size_t n, const unsigned char sig[OTA_PKG_SIG_BYTES]);

// 0 when `head` (parsed from `text`) carries a signature by `key` over its signed bytes.
int ota_head_verify(EVP_PKEY *key, const char *text, const ota_pkg_head_t *head);

// SHA-256 in steps; begin makes the context (0 or -1), end releases it and gives the
// digest (0 or -1). A context that is never ended is released by end with null out.
struct ota_sha256_t {
  EVP_MD_CTX *ctx;
};
int ota_sha256_begin(ota_sha256_t *s);
int ota_sha256_update(ota_sha256_t *s, const void *bytes, size_t n);
int ota_sha256_end(ota_sha256_t *s, unsigned char digest[OTA_PKG_DIGEST_BYTES]);
