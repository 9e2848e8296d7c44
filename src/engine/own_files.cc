#include "engine/own_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/paths.h"

namespace kx {
namespace {

bool IdentityOf(const std::string& path, FileIdentity* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

}  // namespace

OwnFileSet::OwnFileSet(const std::vector<std::string>& paths) {
  char cwd[PATH_MAX];
  const std::string work = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    // A relative path with no working folder to anchor it names nothing.
    if (p[0] != '/' && work.empty()) continue;
    File f;
    f.path = p[0] == '/' ? CleanPath(p) : JoinPath(work, p);
    f.name = BaseName(f.path);
    f.folderKnown = IdentityOf(DirName(f.path), &f.folder);
    f.fileKnown = IdentityOf(f.path, &f.file);
    if (f.folderKnown || f.fileKnown) files_.push_back(std::move(f));
  }
}

bool OwnFileSet::Holds(const WalkEntry& entry) const {
  for (const File& f : files_) {
    // Only a likely match costs a look at the disk: the identity noted at
    // the start (a hard link or bind mount reaches it by another path), or
    // the own name met in the own folder (the file may have been made anew).
    const bool same_file = f.fileKnown && f.file == entry.file;
    const bool in_folder = f.folderKnown && f.folder == entry.folder && BaseName(entry.name) == f.name;
    if (!same_file && !in_folder) continue;
    FileIdentity now;
    if (IdentityOf(f.path, &now) && now == entry.file) return true;
  }
  return false;
}

}  // namespace kx
