// Whole-file reads and writes for the build tools.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::tools {

Result<std::string> ReadWholeFile(const std::string& path);
// Writes through a temporary file beside `path` and renames it into place,
// so a failed build step never leaves a half-written output behind.
Error WriteWholeFile(const std::string& path, const std::string& data);

}  // namespace kx::tools
