// Fuzz entry for the package head parser: the first bytes of a package, as they
// arrive from a file or the co-processor channel, before anything is trusted.
// A head that parses must keep its bounds, parse the same from its own bytes alone,
// and go through the signature check without harm.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ota_pkg.h"
#include "ota_sign.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  ota_pkg_head_t head;
  if (ota_pkg_head_parse(bytes, size, &head) != OTA_PKG_OK) {
    return 0;
  }
  check(head.head_length <= OTA_PKG_HEAD_MAX && head.signed_length < head.head_length);
  check(head.count >= 1 && head.count <= OTA_PKG_IMAGES_MAX);
  for (int i = 0; i < head.count; ++i) {
    const ota_pkg_image_t &img = head.images[i];
    check(img.length > 0 && img.offset >= static_cast<uint64_t>(head.head_length));
    check(img.offset <= UINT64_MAX - img.length);
    check(ota_pkg_check_name(img.name) == OTA_PKG_OK && ota_pkg_check_version(img.version) == OTA_PKG_OK);
    check(ota_pkg_head_find(&head, img.name) == &img);
  }
  ota_pkg_head_t again;
  check(ota_pkg_head_parse(bytes, static_cast<size_t>(head.head_length), &again) == OTA_PKG_OK);
  check(std::memcmp(&again, &head, sizeof head) == 0);
  // No key: the verifier refuses without reading past the signed bytes.
  check(ota_head_verify(nullptr, bytes, &head) == -1);
  return 0;
}
