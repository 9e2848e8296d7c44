// The fuzzy-hash signature list, parsed once and indexed by block size, so
// that a file's hash is compared only with signatures it can match.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/ssdeep_rules.h"
#include "util/ssdeep.h"

namespace kx {

class SsdeepIndex {
 public:
  SsdeepIndex() = default;
  // Signatures whose hash text cannot be parsed never match.
  explicit SsdeepIndex(const std::vector<SsdeepRecord>& records);

  // Calls `hit` with the position in the list of every signature whose
  // similarity to `hash` is at least `threshold`, in list order. A hash text
  // that cannot be parsed matches nothing.
  void ForEachMatch(const std::string& hash, int64_t threshold, const std::function<void(size_t)>& hit) const;

 private:
  std::vector<ssdeep::ParsedHash> hashes_;
  // Block size -> positions of the parsed signatures with it, ascending.
  std::unordered_map<int64_t, std::vector<size_t>> by_block_size_;
};

}  // namespace kx
