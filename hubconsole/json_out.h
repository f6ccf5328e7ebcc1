// JSON text out: appends members and string values to a std::string, escaping
// every byte that came from outside. Bytes that are not valid UTF-8 become
// U+FFFD, so whatever a bus member sends, the page gets well-formed JSON text,
// and control characters travel as \u escapes, never raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// s as a JSON string literal, quotes included, appended to out.
void json_put_string(std::string &out, std::string_view s);
// "name": prefixed by a comma unless out ends in '{' or '['.
void json_put_key(std::string &out, std::string_view name);
void json_put_member(std::string &out, std::string_view name, std::string_view value);
void json_put_number(std::string &out, std::string_view name, double value);
void json_put_int(std::string &out, std::string_view name, int64_t value);
void json_put_bool(std::string &out, std::string_view name, bool value);
// Lower-case hex of n bytes, one space between bytes, at most maxBytes of them.
void hex_put(std::string &out, const unsigned char *bytes, size_t n, size_t maxBytes);
