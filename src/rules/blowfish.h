// Blowfish in CBC mode, as the rule container uses it: the initialisation
// vector travels as the first 8 bytes of the ciphertext and no padding scheme
// is applied (the plaintext is a whole number of blocks).
//
// OpenSSL 3 keeps Blowfish in its legacy provider; these functions load it
// into a library context of their own, so the rest of the process keeps
// OpenSSL's default set-up. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::blowfish {

inline constexpr size_t kBlockSize = 8;
inline constexpr size_t kMinKeySize = 1;
inline constexpr size_t kMaxKeySize = 56;

// The error for a ciphertext shorter than one block or not a whole number of
// blocks. Fixed: compare by identity.
const Error& ErrInvalidCiphertextLength();

// Deciphers `ciphertext` (initialisation vector first) with `key` (1 to 56
// bytes) and returns the plaintext, 8 bytes shorter than the input.
Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key);

// The inverse of Decrypt: enciphers `plaintext` (a whole number of blocks,
// possibly none) with `key` and `iv` (8 bytes) and returns the initialisation
// vector followed by the ciphertext.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key, std::string_view iv);

}  // namespace kx::blowfish
