// The files a scan run itself uses (its executable, result database and
// journals, configuration, report, verdict cache, update-check file). A
// folder that holds them is scanned like any other; only these files are
// left out, recognised by device and inode wherever the walk meets them, so
// a file that merely carries one of their names elsewhere is still scanned.
#pragma once

#include <string>
#include <vector>

#include "engine/walker.h"

namespace kx {

// Copyable; immutable after construction, so safe to share between threads.
class OwnFileSet {
 public:
  OwnFileSet() = default;
  // Notes each path (relative ones against the working folder now) with the
  // identity of its folder and, when it exists, its own. A path that does
  // not exist yet (a journal, a report written at the end) is still
  // recognised once it appears in its folder.
  explicit OwnFileSet(const std::vector<std::string>& paths);

  // True when `entry` is one of the files right now: same device and inode
  // as the file its path names at the time of the call (links followed).
  // A file recreated since construction (the result database of this run)
  // is recognised in its own folder; a stale identity, freed and reused by
  // another file, is not taken for an own file.
  bool Holds(const WalkEntry& entry) const;

  bool Empty() const { return files_.empty(); }

 private:
  struct File {
    std::string path;  // absolute, cleaned
    std::string name;  // its last element
    FileIdentity folder;
    FileIdentity file;
    bool folderKnown = false;
    bool fileKnown = false;
  };
  std::vector<File> files_;
};

}  // namespace kx
