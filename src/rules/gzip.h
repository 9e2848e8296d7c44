// gzip (RFC 1952) in memory, over zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// Decompresses `data` as gzip. Members written one after another are read as
// one stream; bytes after a member that do not start a new member, a damaged
// or truncated member and a checksum mismatch are errors, as is empty input.
// Output beyond `max_bytes` fails with "gzip: output too large".
Result<std::string> Gunzip(std::string_view data, size_t max_bytes = SIZE_MAX);

// Compresses `data` into one gzip member with a zero timestamp, so that the
// same input always gives the same bytes.
std::string Gzip(std::string_view data, int level = 9);

}  // namespace kx
