#include "engine/decoder_table.h"

namespace kx {

void DecoderTable::Set(std::string_view ext, ScriptScan scan, std::shared_ptr<Decoder> decoder) {
  for (auto& [key, entry] : entries_) {
    if (key == ext) {
      entry = DecoderEntry{scan, std::move(decoder)};
      return;
    }
  }
  entries_.emplace_back(std::string(ext), DecoderEntry{scan, std::move(decoder)});
}

const DecoderEntry* DecoderTable::Find(std::string_view ext) const {
  for (const auto& [key, entry] : entries_) {
    if (key == ext) return &entry;
  }
  return nullptr;
}

std::shared_ptr<Decoder> DecoderTable::DecoderOf(std::string_view ext) const {
  const DecoderEntry* entry = Find(ext);
  return entry != nullptr ? entry->decoder : nullptr;
}

}  // namespace kx
