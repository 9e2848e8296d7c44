// Which bytes of a very large file are scanned. Reading a file whole costs
// time in proportion to its length, and a sparse file has a length that
// costs its maker nothing: 10 GiB of holes took about a minute of rules and
// digest. A file above kReadWholeLimit is therefore read in part: its first
// and last kPartEdge bytes, where scripts, appended payloads and archive
// directories sit, and, when it has holes, the data between them up to
// kSparseDataBudget bytes. It is never skipped whole.
//
// Such a file gets no MD5: a digest of the bytes read would name other files
// that share them, and a digest of the whole file would cost the reading
// avoided. With an empty MD5 the local verdict cache has no key to look up,
// so only the rules and the fuzzy hash of its head judge it.
#pragma once

#include <cstdint>
#include <vector>

namespace kx {

// Files up to this size are read whole.
inline constexpr int64_t kReadWholeLimit = int64_t(64) << 20;
// The head and the tail read of a larger file.
inline constexpr int64_t kPartEdge = int64_t(16) << 20;
// At most this many bytes of a sparse file's data between head and tail.
inline constexpr int64_t kSparseDataBudget = int64_t(256) << 20;

// Whether a file of `size` bytes is read in part.
inline bool ReadInPart(int64_t size) { return size > kReadWholeLimit; }

// A run of bytes of the file.
struct FileSpan {
  int64_t offset = 0;
  int64_t length = 0;
  int64_t End() const { return offset + length; }
  bool operator==(const FileSpan&) const = default;
};

struct PartPlan {
  // In file order, neither overlapping nor touching.
  std::vector<FileSpan> spans;
  // The file has holes, and its data between head and tail was looked for.
  bool sparse = false;
  // Data between head and tail past the budget was left out.
  bool budget_used_up = false;
  int64_t Bytes() const;
};

// The spans to read of the open file `fd` of `size` bytes: head and tail,
// and for a file with holes (SEEK_HOLE finds one before the end) the data
// extents between them (SEEK_DATA/SEEK_HOLE), in file order, until
// `data_budget` bytes of them are taken. Spans closer than a small gap are
// joined (reading a short hole is cheaper than another block). A file
// system without hole support reports none, so the file is read at head and
// tail. Uses lseek on `fd`, so the descriptor's offset changes.
PartPlan PlanPartRead(int fd, int64_t size, int64_t edge = kPartEdge, int64_t data_budget = kSparseDataBudget);

}  // namespace kx
