// The rule container the commands read when no other is named.
#pragma once

#include <istream>
#include <memory>

namespace kx::cli {

// "shell.rule" from the resource table as a stream. When it cannot be
// opened (a broken build), prints "[!] open internal rule error, this should
// not happen", logs the error and returns nullptr.
std::unique_ptr<std::istream> OpenInternalRule();

}  // namespace kx::cli
