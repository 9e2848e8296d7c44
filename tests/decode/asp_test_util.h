// Helpers for the ASP decoder tests: an encoder for test blocks built straight
// from the published substitution table, and a one-call decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "decode/asp_decoder.h"

namespace kx::asptest {

// How the encoder counts bytes from 0x80 up towards the block length.
enum class HighBytes {
  kSingle,  // each byte is one character (single-byte code pages)
  kDbcs,    // a byte from 0x81 starts a two-byte character (GBK, Big5, ...)
  kUtf8,    // UTF-8: continuation bytes 0x80-0xBF do not count
};

// Six base64 characters and "==" for a 32-bit little-endian number.
inline std::string Base64Number(std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  return Base64Encode(std::string_view(bytes, 4));
}

struct Encoded {
  std::string text;          // the encoded characters, no header or trailer
  std::uint32_t length = 0;  // value of the length field
  std::uint32_t checksum = 0;
};

// Encodes `plain` the way the script encoder does: CR, LF, "<", ">" and "@"
// become "@#", "@&", "@!", "@*" and "@$"; other characters below 0x80 go
// through the table that the pick sequence names for their position; bytes
// from 0x80 are copied unchanged.
inline Encoded EncodeText(std::string_view plain, HighBytes high = HighBytes::kSingle) {
  const auto raw = AspRawTable();
  const auto pick = AspPickSequence();
  Encoded e;
  std::uint32_t pos = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(plain[i]);
    if (c >= 0x80) {
      e.text += static_cast<char>(c);
      if (high == HighBytes::kDbcs && i + 1 < plain.size()) e.text += plain[++i];
      if (high != HighBytes::kUtf8 || c >= 0xC0) ++e.length;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '\r': esc = "@#"; break;
      case '\n': esc = "@&"; break;
      case '<': esc = "@!"; break;
      case '>': esc = "@*"; break;
      case '@': esc = "@$"; break;
      default: break;
    }
    if (esc != nullptr) {
      e.text += esc;
      e.length += 2;
    } else if (c < 32 && c != '\t') {
      e.text += static_cast<char>(c);  // other control characters stand for themselves
      e.length += 1;
    } else {
      const int row = c == '\t' ? 0 : c - 31;
      e.text += static_cast<char>(raw[row * 3 + pick[pos % 64]]);
      e.length += 1;
    }
    e.checksum += c;
    ++pos;
  }
  return e;
}

// A whole block: "#@~^", length, encoded text, checksum, "^#~@".
inline std::string Block(std::string_view plain, HighBytes high = HighBytes::kSingle) {
  const Encoded e = EncodeText(plain, high);
  return "#@~^" + Base64Number(e.length) + e.text + Base64Number(e.checksum) + "^#~@";
}

struct Decoded {
  std::string out;
  int status = -1;
  Error err;
};

inline Decoded Decode(std::string_view in, AspOptions opt = {}) {
  Decoded d;
  Result<int> r = AspDecode(opt, in, &d.out);
  d.status = r.value;
  d.err = r.err;
  return d;
}

}  // namespace kx::asptest
