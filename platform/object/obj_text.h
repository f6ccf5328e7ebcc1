// Bounded text copy shared by the runtime and the service framework.
#pragma once

#include <cstring>

// Copies at most size - 1 characters of src and terminates dst; a null src empties dst.
inline void obj_copy_text(char *dst, const char *src, int size) {
  if (size <= 0) {
    return;
  }
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  const size_t n = strnlen(src, static_cast<size_t>(size - 1));
  std::memmove(dst, src, n);
  dst[n] = '\0';
}
