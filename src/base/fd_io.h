// Writing to file descriptors.
#pragma once

#include <string_view>

namespace kx {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns
// false on any other failure (errno tells which).
bool WriteAll(int fd, std::string_view data);

}  // namespace kx
