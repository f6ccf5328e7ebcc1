// File primitives of the device store (not part of the interface): crash-safe
// replacement of a small file, whole-file reads and folder creation.
#pragma once

#include <string>

// Writes text to path + ".tmp", flushes it, renames it over path and flushes the
// folder. 0 on success; -1 with the error logged and the old file untouched.
int store_write_atomic(const std::string &path, const std::string &text);
// Whole content of path. 0 on success, 1 when the file does not exist, -1 on error (logged).
int store_read_file(const std::string &path, std::string &out);
// Creates dir and its parents (mode 0700: the store holds account and Wi-Fi details). 0 when it exists afterwards.
int store_make_dirs(const std::string &dir);
// Removes every regular file in dir and flushes it. 0 on success.
int store_clear_dir(const std::string &dir);
