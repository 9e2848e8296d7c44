// The files that travel inside the executable: "shell.rule" (the rule
// container, stored as is), "ssdeep.rule" (the fuzzy-hash signature list)
// and "zh-CN.yaml" (the Chinese message catalogue), both stored gzipped.
//
// The table is made at build time (tools/kx_embed, resources/CMakeLists.txt)
// and never changes while the program runs, so every function here may be
// called from any thread without locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::resources {

// One embedded file.
struct StaticFile {
  std::string_view data;           // the stored bytes: the file, or its gzip form
  std::string_view mime;           // media type; empty
  std::chrono::sys_seconds mtime;  // modification time of the source file
  int64_t size = 0;                // uncompressed size when `data` is gzipped; 0 when stored as is
  std::string_view hash;           // SHA-256 of the content, 64 lower-case hex characters
};

struct Entry {
  std::string_view name;
  StaticFile file;
};

// The record stored under `name` (exact, case-sensitive), or nullptr.
const StaticFile* Find(std::string_view name);

// The content of the embedded file `name`, decompressed when it is stored
// gzipped. Each call returns a fresh copy. Errors: "Asset <name> not found"
// for a name that is not in the table; a gzip failure of the stored bytes.
Result<std::string> Open(std::string_view name);

namespace internal {
// The table itself; defined by the code the build generates.
std::span<const Entry> EmbeddedTable();
}  // namespace internal

}  // namespace kx::resources
