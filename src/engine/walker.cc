// The directory walk of a scan run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/filters.h"
#include "engine/scan_run.h"
#include "util/paths.h"

namespace kx {
namespace {

// Lists a folder's entry names in ascending byte order; empty when it cannot
// be read.
std::vector<std::string> SortedNames(int dirfd) {
  std::vector<std::string> names;
  int fd = ::dup(dirfd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void WalkFolder(int dirfd, const std::string& path, const std::function<void(const std::string&)>& fn) {
  if (IsPseudoFileSystem(path)) return;
  for (const std::string& name : SortedNames(dirfd)) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = CleanPath(path + "/" + name);
    if (S_ISREG(st.st_mode)) {
      fn(child);
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      WalkFolder(fd, child, fn);
      ::close(fd);
    }
  }
}

}  // namespace

void DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    fn(root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  WalkFolder(fd, root, fn);
  ::close(fd);
}

}  // namespace kx
