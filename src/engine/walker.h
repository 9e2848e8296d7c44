// The directory walk of a scan run: depth-first, each folder's entries in
// ascending byte order, without following symbolic links, and not into
// pseudo file systems (/proc, /sys ...), where reads can block.
//
// The walk goes to any depth with a bounded number of open descriptors: it
// keeps at most kWalkOpenFolders folder levels open and, coming back up,
// reopens a closed level through ".." from its child, checking that it is the
// same folder (device and inode) as before; otherwise it descends again from
// the root by name, checking each step. Files are handed on with their
// parent's open descriptor, so paths longer than PATH_MAX can still be opened.
#pragma once

#include <functional>
#include <string>

namespace kx {

inline constexpr size_t kWalkOpenFolders = 32;

// One regular file found by the walk: `name` inside the open folder `dirfd`
// (AT_FDCWD for a root that is itself a file) and `path`, the root in the
// caller's form joined with the names below it. Valid during the call only.
struct WalkEntry {
  int dirfd;
  const std::string& name;
  const std::string& path;
};

// Told of each entry the walk could not read: a folder that could not be
// opened or listed, or an entry whose status could not be read, with the
// system's error number. Entries that vanished meanwhile are not reported.
using WalkProblemFunc = std::function<void(const std::string& path, int err)>;

// Walks the tree under `root`, calling `fn` for every regular file and
// `problem` (when set) for what could not be read.
void WalkTree(const std::string& root, const std::function<void(const WalkEntry&)>& fn,
              const WalkProblemFunc& problem = {});

}  // namespace kx
