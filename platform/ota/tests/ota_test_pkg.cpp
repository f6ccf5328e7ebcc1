/*
 * Makes Ed25519 key files and builds signed packages in memory for tests. buildPackage() describes
 * each image in a head, has the library lay the head out as text, passes that text through
 * signHead() and appends the image bytes. Failures in building or signing come back as an empty
 * string, so callers must check for one.
 */
#include "ota_test_pkg.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "ota_pkg.h"
#include "ota_sign.h"

namespace otatest {

bool makeKeys(const std::string &dir, const std::string &stem) {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) {
    return false;
  }
  FILE *priv = std::fopen((dir + "/" + stem + "-key.pem").c_str(), "w");
  FILE *pub = std::fopen((dir + "/" + stem + "-pub.pem").c_str(), "w");
  // The && chain writes nothing unless both files opened; the closes below still cover the case
  // where just one did.
  bool ok = priv != nullptr && pub != nullptr &&
            PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_PUBKEY(pub, key) == 1;
  if (priv != nullptr) {
    std::fclose(priv);
  }
  if (pub != nullptr) {
    std::fclose(pub);
  }
  EVP_PKEY_free(key);
  return ok;
}

std::string signHead(const std::string &key_path, const std::string &text) {
  char why[256];
  EVP_PKEY *key = ota_key_load_private(key_path.c_str(), why, sizeof why);
  if (key == nullptr) {
    return {};
  }
  unsigned char sig[OTA_PKG_SIG_BYTES];
  int rc = ota_sign(key, text.data(), text.size(), sig);
  ota_key_free(key);
  if (rc != 0) {
    return {};
  }
  char line[2 * OTA_PKG_SIG_BYTES + 8];
  int n = ota_pkg_sig_line(sig, line, sizeof line);
  return text + std::string(line, static_cast<size_t>(n));
}

std::string buildPackage(const std::string &key_path, const std::vector<Image> &images) {
  ota_pkg_head_t head{};
  for (const Image &img : images) {
    ota_pkg_image_t *h = &head.images[head.count++];
    std::snprintf(h->name, sizeof h->name, "%s", img.name.c_str());
    std::snprintf(h->version, sizeof h->version, "%s", img.version.c_str());
    h->length = img.bytes.size();
    ota_sha256_t sha;
    if (ota_sha256_begin(&sha) != 0 || ota_sha256_update(&sha, img.bytes.data(), img.bytes.size()) != 0 ||
        ota_sha256_end(&sha, h->sha256) != 0) {
      return {};
    }
  }
  char text[OTA_PKG_HEAD_MAX + 1];
  if (ota_pkg_head_layout(&head, text, sizeof text) != OTA_PKG_OK) {
    return {};
  }
  // Only the first signed_length characters go under the signature; signHead() adds the signature
  // line itself.
  std::string pkg = signHead(key_path, std::string(text, static_cast<size_t>(head.signed_length)));
  // The layout fixed head_length before the signature existed, so the finished head must match it
  // exactly. An empty result from signHead() is caught here too.
  if (pkg.size() != static_cast<size_t>(head.head_length)) {
    return {};
  }
  for (const Image &img : images) {
    pkg += img.bytes;
  }
  return pkg;
}

// The product wraps at 32 bits, so neighbouring seeds land far apart: 0 gives 1, 1 gives
// 2654435762 and 2 gives 1013904227.
std::string pattern(size_t n, unsigned seed) { return hubtest::patternBytes(n, seed * 2654435761u + 1); }

}  // namespace otatest
