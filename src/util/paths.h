// Path helpers shared by the walker, the archive scan and the front end.
// All are free functions without shared state, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx {

// True when the path's status can be read (symbolic links followed); false on
// any failure, e.g. a dangling link or a folder the user may not search.
bool PathExists(const std::string& path);

// Lexical clean: collapses repeated separators, drops "." elements and
// resolves ".." against the element before it (".." at the root stays at the
// root). The empty path cleans to "."; no file system access.
std::string CleanPath(const std::string& path);

// Everything before the last separator, cleaned; "/" for a file in the root,
// "." for a bare name.
std::string DirName(std::string_view path);

// The last element of a path ("kx" for "/opt/bin/kx"); "/" for the root, "."
// for the empty path.
std::string BaseName(std::string_view path);

// Joins two paths with one separator and cleans the result; an empty part is
// left out.
std::string JoinPath(const std::string& a, const std::string& b);

// True when `path` is `folder` itself or lies below it, compared element by
// element after a lexical clean of both ("/opt/scan2" is not under
// "/opt/scan"). Both should be absolute; nothing is resolved on disk.
bool IsPathWithin(const std::string& path, const std::string& folder);

// A fresh name in `folder` beginning with `prefix` that no file has: a file
// is created exclusively under a random name, closed and removed again.
// Fails with the system's error when the file cannot be created.
Result<std::string> TempFileName(const std::string& folder, const std::string& prefix);

// The system's folder for temporary files: $TMPDIR when set, else "/tmp".
std::string TempDir();

}  // namespace kx
