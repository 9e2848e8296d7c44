// Writing to file descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns
// false on any other failure (errno tells which).
bool WriteAll(int fd, std::string_view data);

// Appends what is left to read from `fd` to `out`, retrying EINTR. Returns
// false on a read error (errno tells which) or when more than `max_bytes`
// would be held (errno EFBIG).
bool ReadAll(int fd, std::string& out, size_t max_bytes);

}  // namespace kx
