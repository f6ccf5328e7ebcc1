#include "get_cmd.h"

#include <cstdlib>
#include <cstring>

int getCmd(const char *text, int32_t count, uint8_t *buffer, size_t capacity, int32_t *length) {
  *length = 0;
  size_t stored = 0;
  const char *pos = text;
  while (count == 0 || static_cast<int64_t>(stored) != count) {
    char *end = nullptr;
    long long value = strtoll(pos, &end, 16);
    // Held to 32 bits as the hub's long is, so a host build stores the
    // same byte for an out-of-range number.
    value = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : value;
    if (end == pos) {
      break;
    }
    if (stored == capacity) {
      return -1;
    }
    buffer[stored++] = static_cast<uint8_t>(value & 0xFF);
    pos = end;
  }
  size_t rest = strlen(pos);
  if (rest > capacity - stored) {
    return -1;
  }
  memcpy(buffer + stored, pos, rest);
  *length = static_cast<int32_t>(stored + rest);
  return 0;
}
