/*
 * Parses every signature once and groups their positions by block size. A query is then scored
 * only against signatures whose block size equals the query's, is double it or is half it. hashes_
 * stays aligned with the input list, so a position in it is also the record's position.
 */
#include "engine/ssdeep_index.h"

#include <algorithm>

namespace kx {

SsdeepIndex::SsdeepIndex(const std::vector<SsdeepRecord>& records) {
  hashes_.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto parsed = ssdeep::ParsedHash::Parse(records[i].Hash);
    // An unparsable hash keeps a default slot so later positions still match the records, but it
    // is left out of the map and so is never a candidate.
    hashes_.push_back(parsed.err ? ssdeep::ParsedHash() : std::move(parsed.value));
    if (!parsed.err) by_block_size_[hashes_.back().BlockSize()].push_back(i);
  }
}

void SsdeepIndex::ForEachMatch(const std::string& hash, int64_t threshold,
                               const std::function<void(size_t)>& hit) const {
  if (by_block_size_.empty()) return;
  auto file = ssdeep::ParsedHash::Parse(hash);
  if (file.err) return;
  // Every position in the map is hit, in ascending order, so unparsable signatures are still left
  // out.
  if (threshold <= 0) {  // every score reaches it, unrelated block sizes' 0 too
    std::vector<size_t> all;
    for (const auto& entry : by_block_size_) all.insert(all.end(), entry.second.begin(), entry.second.end());
    std::sort(all.begin(), all.end());
    for (size_t i : all) hit(i);
    return;
  }
  const int64_t bs = file.value.BlockSize();
  // Only equal block sizes and those a factor of two apart score above 0.
  std::vector<size_t> candidates;
  auto add = [&](int64_t block_size) {
    auto it = by_block_size_.find(block_size);
    if (it != by_block_size_.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  };
  add(bs);
  // The guard keeps bs * 2 from overflowing int64_t.
  if (bs <= INT64_MAX / 2) add(bs * 2);
  // An odd block size has no half: for 3, only 3 and 6 are looked up.
  if (bs % 2 == 0) add(bs / 2);
  std::sort(candidates.begin(), candidates.end());  // the list's order decides the last hit
  for (size_t i : candidates) {
    // A bound below the threshold skips the full Score.
    if (ssdeep::ScoreBound(hashes_[i], file.value) < threshold) continue;
    if (ssdeep::Score(hashes_[i], file.value) >= threshold) hit(i);
  }
}

}  // namespace kx
