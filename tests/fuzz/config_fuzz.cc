// libFuzzer target for the configuration file's parser. Properties: no crash,
// no uncaught exception and no sanitizer report on any text; and a text that
// decodes without error into printable texts encodes to YAML that decodes
// back to the same record (the program only ever writes such records; other
// bytes are the emitter's business).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/config.h"

namespace {

bool Same(const kx::cli::Config& a, const kx::cli::Config& b) {
  return a.ExtRule == b.ExtRule && a.OutDir == b.OutDir && a.CacheDB == b.CacheDB && a.ExcludeExt == b.ExcludeExt &&
         a.IncludeExt == b.IncludeExt && a.Rule.Description == b.Rule.Description && a.Rule.LR == b.Rule.LR;
}

bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool AllPrintable(const kx::cli::Config& c) {
  std::vector<std::string> all = {c.ExtRule, c.OutDir, c.CacheDB, c.Rule.Description};
  for (const auto* list : {&c.ExcludeExt, &c.IncludeExt, &c.Rule.LR}) all.insert(all.end(), list->begin(), list->end());
  for (const auto& s : all) {
    if (!Printable(s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::cli::Config cfg;
  if (!kx::cli::DecodeConfig(text, cfg).ok() || !AllPrintable(cfg)) return 0;
  kx::cli::Config again;
  kx::Error err = kx::cli::DecodeConfig(kx::cli::EncodeConfig(cfg), again);
  if (!err.ok() || !Same(cfg, again)) {
    std::fprintf(stderr, "property broken: the encoded record does not decode back (%s)\n",
                 err.ok() ? "different record" : err.Text().c_str());
    std::abort();
  }
  return 0;
}
