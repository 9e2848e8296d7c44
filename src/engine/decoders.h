// The engine's decoder adapters: ASPDecode over the ASP script decoder and
// PHPDecode over an external PHP decoder program.
#pragma once

#include <string>

#include "engine/interfaces.h"

namespace kx {

// Most a decoder run may print; more is treated as a failed decoding.
inline constexpr size_t kMaxDecoderOutput = 4 * 1024 * 1024;

class ASPDecode final : public Decoder {
 public:
  explicit ASPDecode(std::string name = "ASP") : DecoderName(std::move(name)) {}
  // Opens the file without blocking, only a regular file (an open error is
  // returned), and decodes it.
  Error DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) override;
  // Decodes with code page 936 and every option off. Never fails: what the
  // decoder wrote before any fault stays in `out`.
  Error DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override {}
  std::string Name() const override { return DecoderName; }

  std::string DecoderName;
};

class PHPDecode final : public Decoder {
 public:
  PHPDecode(std::string bin, std::string name = "PHP") : Bin(std::move(bin)), DecoderName(std::move(name)) {}
  // Runs `Bin <path>` (no shell) and takes what it prints. The program is
  // killed when `ctx` ends; a failed start, a non-zero exit, a kill or a
  // deadline passed meanwhile ("command %s timed out") is an error.
  Error DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) override;
  // The same with the script on the program's standard input.
  Error DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) override;
  void Destroy() override {}
  std::string Name() const override { return DecoderName; }

  std::string Bin;
  // The account the decoder was meant to run as. Part of the decoder's
  // described shape; nothing sets or reads it, the program runs as kx does.
  std::string User;
  std::string DecoderName;
};

}  // namespace kx
