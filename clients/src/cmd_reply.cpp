#include "cmd_reply.h"

#include <cstdio>
#include <cstring>

bool matchReply(const uint8_t *message, size_t len, const uint8_t *expected, size_t expectedLen) {
  return len >= expectedLen && memcmp(message, expected, expectedLen) == 0;
}

size_t formatReply(char *line, const uint8_t *message, size_t len, int32_t hexCount) {
  // A count beyond the reply shows only the reply's bytes, and a negative
  // count, like 0 when converting, means the whole reply.
  size_t hexLen = len;
  if (hexCount > 0 && static_cast<size_t>(hexCount) < len) {
    hexLen = static_cast<size_t>(hexCount);
  }
  size_t out = 0;
  for (size_t i = 0; i < hexLen; ++i) {
    out += static_cast<size_t>(snprintf(line + out, kReplyLineSize - out, "%02X ", message[i]));
  }
  if (message[hexLen] != 0) {
    out += static_cast<size_t>(
        snprintf(line + out, kReplyLineSize - out, ": %s", reinterpret_cast<const char *>(message + hexLen)));
  }
  out += static_cast<size_t>(snprintf(line + out, kReplyLineSize - out, "\r\n"));
  return out;
}
