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

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/context.h"

namespace kx {

inline constexpr size_t kWalkOpenFolders = 32;

// A file or folder as the system knows it, whatever path leads there.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One regular file found by the walk: `name` inside the open folder `dirfd`
// (AT_FDCWD for a root that is itself a file; `name` is then the root) and
// `path`, the root in the caller's form joined with the names below it.
// `file` is the file's identity as listed, `folder` that of the folder
// holding it. Valid during the call only.
struct WalkEntry {
  int dirfd;
  const std::string& name;
  const std::string& path;
  FileIdentity file;
  FileIdentity folder;
};

// Told of each entry the walk could not read: a folder that could not be
// opened or listed, or an entry whose status could not be read, with the
// system's error number. Entries that vanished meanwhile are not reported.
using WalkProblemFunc = std::function<void(const std::string& path, int err)>;

// Walks the tree under `root`, calling `fn` for every regular file and
// `problem` (when set) for what could not be read. `stop` is looked at
// before each entry: once it is cancelled the walk returns, without
// listing or visiting anything more.
void WalkTree(const std::string& root, const std::function<void(const WalkEntry&)>& fn,
              const WalkProblemFunc& problem = {}, const Context& stop = Context::Background());

// Walks the tree under `root` (see WalkTree) and calls `fn` with the path of
// every regular file. Unreadable entries are skipped silently, and so are
// folders on pseudo file systems (/proc, /sys ...), where reads can block.
void DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn,
               const Context& stop = Context::Background());

}  // namespace kx
