// Walking the entries of a zip archive (.jar, .war, .ear) through the disk:
// each file entry is extracted into a private temporary folder, handed to a
// callback by path and removed again, so at most one extracted entry exists
// at any time besides the folders.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kx {

// The default size limit of ScanZip: 64 GiB of declared uncompressed data.
inline constexpr uint64_t kZipDefaultLimit = 68719476736ULL;

// "ZIP UNCOMPRESS OVERLIMIT": made once, compared by identity.
const Error& ErrZipOverLimit();

// The sum of the uncompressed sizes the archive's entries declare; saturates
// at the largest 64-bit value instead of wrapping.
uint64_t ZipSize(zip_t* archive);

// A path inside `folder` to write an extracted entry to: `path` cleaned
// lexically when it lies strictly below `folder`, else a fresh name in
// `folder` beginning with "clean_" (or, when no such name can be made, the
// folder joined with the path's last element). Never a path outside `folder`
// and never `folder` itself.
std::string CleanFileName(const std::string& folder, const std::string& path);

// Called with the path of one extracted file; an error stops the walk and is
// returned by ScanZip unchanged.
using ZipEntryFunc = std::function<Error(const std::string& path)>;

// Extracts the file entries of the archive one by one, in directory order,
// into a new folder "szipproc_*" (mode 0700) under `base_dir` (empty: the
// system's temporary folder), calling `fn` with each extracted file's path
// and removing the file after the call. The folder and everything in it is
// removed before returning, on every path.
//
// `limit` (0: kZipDefaultLimit) bounds the declared uncompressed total; above
// it nothing is extracted and ErrZipOverLimit() is returned. Each entry's
// data must match its declared size and checksum, so no more than the limit is
// ever written. Entry names cannot leave the folder (see CleanFileName);
// entry modes are masked to the permission bits (no setuid, setgid or
// sticky) and always leave the owner read and write (files) or full
// (folders) access. Errors of the system or of libzip are returned as texts.
Error ScanZip(const std::string& archive_path, const std::string& base_dir, uint64_t limit,
              const ZipEntryFunc& fn);

}  // namespace kx
