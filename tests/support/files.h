// File helpers for tests that check what code wrote on disk.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kx::testing {

// Replaces the file's content with `data` (created when missing).
void WriteFile(const std::string& path, const std::string& data);

// The names of the entries of a folder, sorted.
std::set<std::string> FileNames(const std::string& dir);

// Writes a zip archive at `path` holding (name, content) entries, in order;
// a failure fails the calling test.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace kx::testing
