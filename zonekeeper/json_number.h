// Numbers of an outgoing tree printed the way cJSON prints them, ahead of the print.
// cJSON (1.7.15) writes every number with "%1.15g", reads the text back with sscanf
// and, when that does not give the number again, writes it once more with "%1.17g":
// two or three passes of the C library's floating-point formatting per number, in
// software floating point on the hub. std::to_chars gives the same texts in one pass
// without the locale; set as the items' raw text, they are what
// cJSON_PrintUnformatted then emits, byte for byte (the same texts as later cJSON
// versions, which print an int with "%d").
// For trees about to be printed and released: a number item turned raw no longer
// reads as a number.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

// The text cJSON prints for a finite number, into out (at least ZK_NUMBER_TEXT_MAX
// bytes, NUL-terminated). Length, or 0 for NaN, infinities and -0.0, which are left
// to cJSON.
inline constexpr size_t ZK_NUMBER_TEXT_MAX = 32;
size_t zk_number_text(double value, char *out);

// Every such number item of tree (depth first) becomes a raw item with that text.
// False when a text could not be allocated (the item stays a number).
bool zk_json_print_numbers(cJSON *tree);
