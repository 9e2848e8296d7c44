// Derivation of the rule container's Blowfish key from the two key texts of
// the build (see cmake/settings.cmake). The key itself is never stored: the
// key text is the key enciphered with AES-128-CBC under the derivation key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::crypto {

// Deciphers `ciphertext` with AES-128-CBC, using the 16 bytes of `key` both as
// the key and as the initialisation vector, and drops as many bytes from the
// end as the value of the last deciphered byte says (the padding bytes are not
// otherwise checked). Errors: a key that is not 16 bytes long, a ciphertext
// that is empty or not a whole number of blocks, a padding count larger than
// the data.
Result<std::string> AesDecrypt(std::string_view ciphertext, std::string_view key);

// Decodes `text` as standard base64 without padding characters and returns
// AesDecrypt of the bytes with `key`. A text that is not such base64 is an
// error.
Result<std::string> DecryptToBase64(std::string_view text, std::string_view key);

}  // namespace kx::crypto
