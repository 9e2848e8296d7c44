// The second zip reader of ScanZip, over libarchive, for archives that libzip
// refuses at open although Java reads them: an entry name that fails
// libzip's encoding check (a control character under the UTF-8 flag), or a
// launcher script in front of the archive. Like Java's own reader it finds
// the entries through the central directory at the end of the file and
// allows for bytes before the archive.
#pragma once

#include <string>

#include "base/error.h"
#include "util/zip_entry_sink.h"
#include "util/zip_extract.h"

namespace kx::zip_internal {

// Walks the file entries of the archive open at `fd` (not taken; read with
// pread only) like ScanZip, extracting each into `sink` under its bounds and
// calling `fn`; a bad entry is skipped with the sink's log line. Entries are
// held to the ratio bound by the compressed bytes read so far, as their
// compressed size is not known to this reader.
//
// When the archive cannot be opened at all, `*opened` is false and the
// reader's reason is returned. Otherwise `*opened` is true and the result is
// that of ScanZip: the callback's error, ErrZipOverLimit(), an error of the
// temporary file, or none (also when the archive breaks off part-way; that
// is logged).
Error ScanZipSecondReader(int fd, const std::string& label, EntrySink& sink, const ZipEntryFunc& fn, bool* opened);

}  // namespace kx::zip_internal
