/*
 * Replaces the number items of a cJSON tree with raw text, so that a later print only copies it.
 * The walk takes a text at 15 significant digits, redone at 17 when reading it back misses the
 * value; length 0 leaves the item a number.
 */
#include "json_number.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// cJSON's own read-back test: equal within one relative epsilon.
bool near_equal(double a, double b) {
  const double most = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return std::fabs(a - b) <= most * DBL_EPSILON;
}

size_t general(double value, int precision, char *out) {
  const auto r = std::to_chars(out, out + ZK_NUMBER_TEXT_MAX - 1, value, std::chars_format::general, precision);
  if (r.ec != std::errc()) {
    return 0;
  }
  *r.ptr = '\0';
  return static_cast<size_t>(r.ptr - out);
}

}  // namespace

size_t zk_number_text(double value, char *out) {
  // -0.0 is left to cJSON: "-0" or "0" depends on its version.
  if (std::isnan(value) || std::isinf(value) || (value == 0 && std::signbit(value))) {
    return 0;
  }
  size_t n = general(value, 15, out);
  double back = 0;
  const auto r = std::from_chars(out, out + n, back);
  if (r.ec == std::errc::result_out_of_range) {
    back = std::strtod(out, nullptr);  // as cJSON's sscanf reads it: infinite or denormal
  }
  // For 1.0/3 the 15-digit text is off by about one part in 10^15, more than DBL_EPSILON, so 17
  // digits are written; 0.1 passes at 15.
  if (n == 0 || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) || !near_equal(back, value)) {
    n = general(value, 17, out);
  }
  return n;
}

bool zk_json_print_numbers(cJSON *tree) {
  bool all = true;
  for (cJSON *item = tree; item != nullptr; item = item->next) {
    if (item->child != nullptr && (item->type & cJSON_IsReference) == 0) {
      // The recursive call stands first so that an earlier failure does not short-circuit the
      // remaining subtrees.
      all = zk_json_print_numbers(item->child) && all;
    }
    char text[ZK_NUMBER_TEXT_MAX];
    const size_t n = (item->type & 0xFF) == cJSON_Number ? zk_number_text(item->valuedouble, text) : 0;
    if (n == 0) {
      continue;
    }
    // cJSON_Delete frees valuestring through cJSON's own hooks, so the text has to come from the
    // same allocator.
    auto *raw = static_cast<char *>(cJSON_malloc(n + 1));
    if (raw == nullptr) {
      all = false;
      continue;
    }
    std::memcpy(raw, text, n + 1);
    item->valuestring = raw;
    item->type = (item->type & ~0xFF) | cJSON_Raw;
  }
  return all;
}
