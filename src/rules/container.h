// The rule container: how the compiled rule set travels inside the
// executable (resource "shell.rule") or beside it (the version command's
// -rule option).
//
// A container is a 40-byte little-endian header (ShellCryptHeader) and a
// payload. The payload is one gzip stream; decompressed, it is an 8-byte
// initialisation vector and Blowfish-CBC ciphertext, whose plaintext holds
// the compiled rule set in its first RdLen bytes (the rest is filler). The
// Blowfish key is derived from the two key texts of the build
// (key_derivation.h). A plain compiled rule set ("YARA" at the start) is
// accepted as well and passed through.
//
// The program only reads containers; tools/kx_rule_pack writes them.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kx/build_settings.h"

namespace kx {

inline constexpr size_t kShellCryptHeaderSize = 40;

// The container header, field by field as stored (little-endian, packed).
struct ShellCryptHeader {
  char Magic1 = 'K';
  char Magic2 = 'X';
  char Magic3 = 'S';
  char Magic4 = 'R';
  uint32_t Crc32 = 0;      // CRC-32 of the whole container with this field zeroed
  int32_t HdrLen = 40;     // not checked by the reader
  int32_t DatLen = 0;      // payload length
  int32_t RdLen = 0;       // length of the compiled rule set in the plaintext
  int32_t DatOffset = 40;  // payload offset from the start of the container
  int64_t Time = 0;        // creation time, Unix seconds; not checked
  uint32_t Options = 0;    // no bits defined; not checked
  int32_t RuleVer = 0;     // producer's rule version number; not checked

  // Reads the first 40 bytes of `bytes`, which must hold at least that many.
  static ShellCryptHeader Parse(std::string_view bytes);
  // The 40 stored bytes.
  std::string Serialize() const;
};

// Fixed errors of RuleDecrypt; compare by identity.
const Error& ErrInvalidMagic();       // "invalid magic"
const Error& ErrInvalidReadHeader();  // "invalid read input file header"
const Error& ErrInvalidHeader();      // "invalid input file header"

// Turns a rule container, or a plain compiled rule set, into the bytes of the
// compiled rule set. `container` is consumed (its CRC field is zeroed in
// place). Errors, in the order they are checked:
//  - "invalid magic": neither "YARA" nor "KXSR" at the start;
//  - "decrypt key error: <cause>": the key texts do not derive a key;
//  - "invalid read input file header": fewer than 40 bytes;
//  - "invalid input file header": a negative offset or length, a payload
//    range beyond the end, or a negative RdLen;
//  - "expect crc=0x<computed>, but 0x<stored>\n": CRC-32 mismatch;
//  - "decrypt error: <cause>": gzip failure, a deciphered length that is not
//    a positive multiple of 8, or a key Blowfish refuses.
// A result that libyara cannot load is not detected here.
Result<std::string> RuleDecrypt(std::string container, std::string_view key_text = settings::kRuleKeyText,
                                std::string_view derive_key = settings::kRuleDeriveKey);

// As above, reading the stream to its end first. A stream that fails while
// being read gives "read rule container: stream error".
Result<std::string> RuleDecrypt(std::istream& in, std::string_view key_text = settings::kRuleKeyText,
                                std::string_view derive_key = settings::kRuleDeriveKey);

// The payload step of RuleDecrypt: gunzips `payload` and deciphers the result
// with the Blowfish `key` (blowfish::Decrypt). Returns the plaintext, filler
// included.
Result<std::string> RuleDecryptPayload(std::string_view payload, std::string_view key);

}  // namespace kx
