// The writing side of the page format: a fresh file, and commits that write
// changed trees into fresh pages before switching the meta page, so that a
// commit cut short leaves the file as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "util/bolt/bolt_file.h"

namespace kx::bolt {

// Writes an empty database (two meta pages, an empty freelist and an empty
// root leaf) into an empty file, as pages 0..3, and syncs it.
Error InitFile(int fd, uint32_t page_size);

// What a write transaction changes in one top-level bucket.
struct BucketChanges {
  bool create = false;                      // create the bucket if missing
  std::map<std::string, std::string> puts;  // keys to store (sorted)
};

// Commits `changes` on top of `base` (which must be the file's current meta):
// rewrites the changed buckets and the root tree past the high-water mark,
// records the replaced pages and the old freelist page as free, syncs, then
// writes the new meta (txid + 1) and syncs again. Returns the new meta; on
// error the file's current meta is unchanged.
Result<Meta> Commit(int fd, const Snapshot& base, const std::map<std::string, BucketChanges>& changes);

}  // namespace kx::bolt
