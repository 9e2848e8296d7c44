// Targets named on the scan's command line that cannot be scanned at all.
#pragma once

#include <string>

#include "base/error.h"

namespace kx::cli {

// Why `target` cannot be scanned, or no error: it must exist and open the
// way the walk opens it (a folder is listed, a file read; a symbolic link
// is not followed). Whether the scan then skips it as a system folder or as
// the program's own is the scan run's affair, not an error.
Error CheckTarget(const std::string& target);

}  // namespace kx::cli
