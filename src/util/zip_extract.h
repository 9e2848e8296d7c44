// Walking the entries of a zip archive (.jar, .war, .ear): each file entry is
// extracted into an unlinked temporary file and handed to a callback by
// descriptor. Nothing extracted ever has a name on disk, so a run that is
// interrupted, even by SIGKILL, leaves nothing behind.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kx {

// The default bound on what one archive may expand to in total: 1 GiB.
inline constexpr uint64_t kZipDefaultLimit = uint64_t(1) << 30;
// The bound on one entry: 64 MiB (a quarter of the free space of the
// temporary folder when that is less).
inline constexpr uint64_t kZipEntryLimit = uint64_t(64) << 20;
// An entry may expand to at most this many bytes per compressed byte...
inline constexpr uint64_t kZipRatioLimit = 100;
// ...once it is larger than this (small entries of repeated text compress
// well and are harmless).
inline constexpr uint64_t kZipRatioFloor = uint64_t(1) << 20;

struct ZipLimits {
  uint64_t total = kZipDefaultLimit;
  uint64_t entry = kZipEntryLimit;
  uint64_t ratio = kZipRatioLimit;
  uint64_t ratio_floor = kZipRatioFloor;
};

// "ZIP UNCOMPRESS OVERLIMIT": made once, compared by identity.
const Error& ErrZipOverLimit();
// "NOT A ZIP ARCHIVE": the file is no zip archive at all (neither reader
// recognises it and it does not begin with "PK"), as opposed to a damaged
// one. Made once, compared by identity.
const Error& ErrNotZipArchive();

// The sum of the uncompressed sizes the archive's entries declare; saturates
// at the largest 64-bit value instead of wrapping.
uint64_t ZipSize(zip_t* archive);

// A path inside `folder` for an entry named `path`: `path` cleaned lexically
// when it lies strictly below `folder`, else a fresh name in `folder`
// beginning with "clean_" (or, when no such name can be made, the folder
// joined with the path's last element). Never a path outside `folder` and
// never `folder` itself.
std::string CleanFileName(const std::string& folder, const std::string& path);

// Called with one extracted entry: `fd` is an unlinked temporary file holding
// exactly the entry's data (read it with pread; do not close it; it is
// emptied and reused after the call), `name` the entry's name in the
// archive. An error stops the walk and is returned by ScanZip unchanged.
using ZipEntryFunc = std::function<Error(int fd, const std::string& name)>;

// Extracts the file entries of the archive open at `archive_fd` (not taken;
// `label` names it in messages) one by one, in directory order, into an
// unlinked temporary file in `base_dir` (empty: the system's temporary
// folder) and calls `fn` for each.
//
// Every entry that can be read is handed on. An entry that cannot (damaged
// header or data, checksum mismatch, more or less data than declared) or that
// would pass the limits (its declared or actual size over the per-entry
// bound, over the ratio bound, or over what is left of the total) is skipped
// with a log line, and the walk goes on; entries are read in bounded pieces
// and no more than the bounds is ever written. When the total is used up the
// remaining entries are skipped (one log line) and ErrZipOverLimit() is
// returned after the callback has seen the entries that fit.
//
// The archive is read with libzip; one that libzip refuses at open is read
// with a second reader (libarchive's, see zip_second_reader.h) under the
// same bounds and log lines. A file that neither can open gives
// ErrNotZipArchive() when it is no zip at all, else an error naming both
// readers' reasons; an empty file is an archive without entries. Errors of the system in opening the archive or the
// temporary file are returned as texts.
Error ScanZip(int archive_fd, const std::string& label, const std::string& base_dir, const ZipLimits& limits,
              const ZipEntryFunc& fn);
// The same for the archive at `path`, opened without blocking and without
// following a final link (only a regular file); `limit` (0: the default) is
// the total bound.
Error ScanZip(const std::string& archive_path, const std::string& base_dir, uint64_t limit, const ZipEntryFunc& fn);

}  // namespace kx
