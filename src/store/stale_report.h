// The CSV report of an earlier scan at the place where this scan writes
// none: a clean scan must not leave the last scan's findings beside its own
// result database.
//
// Only kx's own report is removed: a regular file that begins with the
// report's byte-order mark and header record (kReportHead, exactly what
// GenerateReport writes first). Anything else at that name (an operator's
// own file, a symbolic link, a folder, a FIFO, a device) is left as it is.
// The name is never followed through a link: it is looked at and opened
// relative to its folder without following links, and unlinked there only
// while the folder still names the file that was checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// What every report made by GenerateReport and GenerateReportByType starts
// with: the UTF-8 byte-order mark and the header record.
inline constexpr std::string_view kReportHead = "\xEF\xBB\xBF序号,类型,路径\n";

// Removes the report at `path` when it is kx's own. True when one was
// removed; false without error when nothing is at `path` (or its folder is
// missing); false with an error naming why when something else is there and
// was left in place, or the removal failed.
Result<bool> RemoveStaleReport(const std::string& path);

}  // namespace kx
