// Applying bsdiff 4 patches (the format written by the `bsdiff` tool).
//
// A patch is a 32-byte header ("BSDIFF40", then three sign-magnitude 64-bit
// little-endian lengths: compressed control block, compressed difference
// block, size of the new file) followed by three bzip2 streams. The control
// block is a list of triples (bytes to add from the difference block, bytes to
// copy from the extra block, seek in the old file); the new file is built by
// walking them.
//
// The patch is outside input: every length and every triple is checked
// before it is used, so a damaged or hostile patch ends in ErrCorruptPatch()
// and never reads or writes outside its buffers. Work and memory are bounded
// by `max_new_size`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::bsdiff {

// "corrupt patch": bad magic, negative or overrunning lengths, a control
// triple that runs past the new size, or a block that ends too early or is
// not bzip2. Compare by identity.
const Error& ErrCorruptPatch();

// "patch: new file too large": the header names a new size above the limit.
const Error& ErrNewFileTooLarge();

// Largest new file ApplyPatch builds unless told otherwise.
inline constexpr size_t kDefaultMaxNewSize = size_t{1} << 30;

// Builds the new file from `old_data` and `patch`. Bytes of the old file that
// a triple names outside `old_data` count as zero, as in the reference
// applier.
Result<std::string> ApplyPatch(std::string_view old_data, std::string_view patch,
                               size_t max_new_size = kDefaultMaxNewSize);

}  // namespace kx::bsdiff
