// DecoderTable: the scanner's script decoders, one entry per file extension:
// the scan that takes such a file through a decoder, and the decoder. A run's
// table is made by NewScan (see ScanDecoders in decoders.h, where adding a
// decoder is described) before the run walks; nothing changes it afterwards,
// so any number of scans may read it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/decoder.h"
#include "model/records.h"

namespace kx {

class YaraScanner;
class ScanTarget;

// A scan of one file through `decoder`; without a decoder (null) it is the
// file's own scan as that scan defines it (see script_scans.h).
using ScriptScan = Result<ScanResult> (*)(const YaraScanner& s, Decoder* decoder, const ScanTarget& file);

struct DecoderEntry {
  ScriptScan scan = nullptr;
  std::shared_ptr<Decoder> decoder;  // may be empty
};

class DecoderTable {
 public:
  // Sets the entry of `ext`: the extension as FileExtension gives it (lower
  // case, with the dot).
  void Set(std::string_view ext, ScriptScan scan, std::shared_ptr<Decoder> decoder);
  // The entry of `ext`; null when files of that extension are not decoded.
  const DecoderEntry* Find(std::string_view ext) const;
  // The decoder of `ext`'s entry; empty without one.
  std::shared_ptr<Decoder> DecoderOf(std::string_view ext) const;

 private:
  // A handful of entries: a list looked through beats a hashed map.
  std::vector<std::pair<std::string, DecoderEntry>> entries_;
};

}  // namespace kx
