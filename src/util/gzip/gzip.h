// gzip (RFC 1952) and zlib (RFC 1950) streams in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// Decompresses `data` as gzip. Members written one after another are read as
// one stream; bytes after a member that do not start a new member, a damaged
// or truncated member and a checksum mismatch are errors, as is empty input,
// and so is output beyond `max_out` bytes.
Result<std::string> Gunzip(std::string_view data, size_t max_out = SIZE_MAX);

// Compresses `data` into one gzip member with a zero timestamp, so that the
// same input always gives the same bytes.
std::string Gzip(std::string_view data, int level = 9);

// Decompresses one zlib stream; bytes after it, a damaged or truncated
// stream, empty input and output beyond `max_out` bytes are errors.
Result<std::string> ZlibInflate(std::string_view data, size_t max_out);

// Compresses `data` into one zlib stream.
std::string ZlibCompress(std::string_view data, int level = -1);

}  // namespace kx
