// The scanner of the shipped detection content, as a scan sets it up, and
// the scan the walker chooses per file, for the content tests.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/yara_scanner.h"
#include "model/records.h"

namespace kx {

// A scanner over the embedded rule container and fuzzy-hash signature list,
// with the ASP decoder and no PHP decoder. An error names the step that
// failed.
Result<std::shared_ptr<YaraScanner>> ShippedScanner();

// The verdict a scan gives the file at `path`: archives, PHP and ASP through
// their script scans, everything else through the plain file scan.
ScanResult ClassifyAsScanned(const YaraScanner& s, const std::string& path);

}  // namespace kx
