// Writing rule containers (the reader is src/rules/container.h) and making
// key texts for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kx/build_settings.h"

namespace kx {

namespace crypto {
// AES-128-CBC encryption with `key` (16 bytes) as key and initialisation
// vector. With `pad`, PKCS#7 padding is added; without it `plaintext` must be
// a whole number of 16-byte blocks.
Result<std::string> AesEncrypt(std::string_view plaintext, std::string_view key, bool pad = true);

// The key text for a Blowfish key: AesEncrypt of `blowfish_key` (padded)
// under `derive_key`, as standard base64 without padding. A key of 16 to 31
// bytes gives the 43-character form.
Result<std::string> EncryptToBase64(std::string_view blowfish_key, std::string_view derive_key);
}  // namespace crypto

struct SealOptions {
  int32_t rule_ver = 0;  // stored in the header's RuleVer
  int64_t time = 0;      // stored in the header's Time (Unix seconds)
};

// Wraps the compiled rule set `rules` into a container that RuleDecrypt opens
// with the same key texts: plaintext = rules plus zero filler up to a whole
// number of Blowfish blocks; initialisation vector = the first 8 bytes of the
// plaintext's SHA-256 (so one input always gives one container); payload =
// gzip of vector and ciphertext; header with HdrLen 40, DatOffset 40, RdLen =
// the size of `rules`, and the CRC.
Result<std::string> SealRuleContainer(std::string_view rules, const SealOptions& options,
                                      std::string_view key_text = settings::kRuleKeyText,
                                      std::string_view derive_key = settings::kRuleDeriveKey);

// Sets the header's CRC field of `container` to the CRC-32 of the whole
// container with that field zeroed.
void SealContainerCrc(std::string& container);

}  // namespace kx
