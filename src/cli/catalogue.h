// Where the program's message catalogue comes from: the embedded resource
// table.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::cli {

inline constexpr const char kCatalogueName[] = "zh-CN.yaml";

// The catalogue's YAML text (decompressed), or the resource table's error.
Result<std::string> OpenCatalogue();

}  // namespace kx::cli
