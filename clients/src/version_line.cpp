#include "version_line.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::array<const char *, 4> kVersionSuffix = {"a", "b", "rc", "."};
static_assert(kVersionSuffix.size() == 4);

constexpr int64_t kWaitUs = 50000;

}  // namespace

bool isVersionReply(const uint8_t *message, size_t len) {
  return len >= sizeof(kVersionRequest) && memcmp(message, kVersionRequest, sizeof(kVersionRequest)) == 0;
}

size_t formatVersion(char *line, const uint8_t *message, size_t len) {
  // A shorter reply has no version to show; the caller keeps waiting.
  if (!isVersionReply(message, len) || len < kVersionReplyLen) {
    return 0;
  }
  uint8_t selector = message[3];
  // A selector the table does not know shows no suffix.
  const char *suffix = selector < kVersionSuffix.size() ? kVersionSuffix[selector] : "";
  int out = snprintf(line, kVersionLineSize, "%d.%d%s%d\r\n", message[5], message[4], suffix, message[2]);
  return static_cast<size_t>(out);
}

int32_t versionWaits(int32_t us) {
  // In 64 bits, so a time-out near the 32-bit limit does not overflow.
  return static_cast<int32_t>((static_cast<int64_t>(us) + kWaitUs - 1) / kWaitUs);
}
