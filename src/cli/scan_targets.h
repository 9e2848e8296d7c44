// Targets named on the scan's command line that cannot be scanned at all or
// that the scan leaves out, and the files of the scan itself, which it never
// scans.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kx::cli {

// Why `target` cannot be scanned, or no error: it must exist and open the
// way the walk opens it (a folder is listed, a file read; a symbolic link
// is not followed).
Error CheckTarget(const std::string& target);

// When the scan run leaves out `target` although it exists (it lies under a
// system folder such as /proc or /media, or on a kernel file system), prints
// a red line that names it and says why, logs it, and returns true; else
// returns false and prints nothing.
bool TellTargetLeftOut(const std::string& target);

// The files this scan works with, by path: the executable, the result
// database with its journals, the configuration file, the update-check file
// and the report at `report_path`. The scan run leaves them out by device
// and inode wherever it meets them.
std::vector<std::string> FilesOfTheScan(const std::string& report_path);

}  // namespace kx::cli
