// The engine's decoder adapters (ASPDecode over the ASP script decoder,
// PHPDecode over an external PHP decoder program) and the decoder table of
// a scan run, ScanDecoders.
#pragma once

#include <string>

#include "engine/decoder_table.h"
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

// The decoder table of a run of `opt`, made once by NewScan:
//   ".php"  ScanPHP through `deep` in a deep run; else through the PHP
//           decoder of `kept` (the scanner's table so far) when it has one;
//           else through a PHPDecode of opt.PHPBin, named "PHP", when that
//           path exists; else without a decoder (the plain scan, where a
//           rule meant only for decoded text gives no verdict);
//   ".asp"  ScanASP through an ASPDecode named "ASP".
//
// Adding a decoder: write it as a Decoder (model/decoder.h), beside these
// adapters when it is small, and add its entry in ScanDecoders: its file
// extension (lower case, with the dot), the scan that fits how it reads
// (ScanPHP hands the decoder the file's absolute path, ScanASP the file's
// bytes; script_scans.h) and the decoder. The walk then takes every file of
// that extension through it; nothing else needs to know.
DecoderTable ScanDecoders(const ScanOption& opt, const DecoderTable& kept, std::shared_ptr<Decoder> deep);

}  // namespace kx
