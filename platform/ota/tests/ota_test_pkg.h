// Test helpers of the download library: Ed25519 key pairs as PEM files and signed
// packages built in memory through the library's own head layout and signer.
#pragma once

#include <string>
#include <vector>

#include "testsupport.h"

namespace otatest {

struct Image {
  std::string name;
  std::string version;
  std::string bytes;
};

// A fresh key pair in `dir`: dir/<stem>-key.pem and dir/<stem>-pub.pem. False on failure.
bool makeKeys(const std::string &dir, const std::string &stem);

// A package of `images`, in order, signed with the private key at `key_path`; empty
// on failure.
std::string buildPackage(const std::string &key_path, const std::vector<Image> &images);

// Signs `text` (everything before the signature line) and appends the line; for
// heads written by hand.
std::string signHead(const std::string &key_path, const std::string &text);

using hubtest::readFile;
using hubtest::writeFile;

// `n` bytes of a fixed pseudo-random pattern seeded by `seed`.
std::string pattern(size_t n, unsigned seed);

}  // namespace otatest
