// File helpers for tests that check what code wrote on disk.
#pragma once

#include <set>
#include <string>

namespace kx::testing {

// Replaces the file's content with `data` (created when missing).
void WriteFile(const std::string& path, const std::string& data);

// The names of the entries of a folder, sorted.
std::set<std::string> FileNames(const std::string& dir);

}  // namespace kx::testing
