#include "engine/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/filters.h"
#include "util/paths.h"

namespace kx {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists a folder's entry names in ascending byte order. Returns 0, or the
// error number when the folder cannot be read.
int SortedNames(int dirfd, std::vector<std::string>* names) {
  int fd = ::dup(dirfd);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return err;
}

// Entries that vanished or changed kind since they were listed are not
// unreadable: the tree simply moved on.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Appends `name` to the folder path `dir` (clean; "" stands for ".").
void AppendName(std::string* dir, const std::string& name) {
  if (!dir->empty() && *dir != "/") dir->push_back('/');
  dir->append(name);
}

class Walk {
 public:
  Walk(const std::function<void(const WalkEntry&)>& fn, const WalkProblemFunc& problem, const Context& stop)
      : fn_(fn), problem_(problem), stop_(stop) {}
  ~Walk() {
    for (Level& l : levels_) {
      if (l.fd >= 0) ::close(l.fd);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void Run(int root_fd, const std::string& root) {
    root_ = root;
    clean_root_ = CleanPath(root);
    path_ = clean_root_ == "." ? "" : clean_root_;
    if (!Push(root_fd, "")) return;
    // A cancelled walk ends before its next entry, however much of the tree
    // is left: an interrupted count must not run on to the end of a root.
    while (!levels_.empty() && !stop_.Cancelled()) {
      Level& top = levels_.back();
      if (top.next == top.names.size()) {
        Pop();
        continue;
      }
      const std::string name = top.names[top.next++];
      const int dirfd = top.fd;
      const size_t folder_len = path_.size();
      AppendName(&path_, name);
      // A folder entered keeps its path as the current one until it is left.
      if (!Visit(dirfd, name)) path_.resize(folder_len);
    }
  }

 private:
  struct Level {
    std::string name;  // in the parent folder
    size_t path_len;   // of its path, a prefix of path_ while it is walked
    std::vector<std::string> names;
    size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;  // -1 while closed to bound the descriptors held
  };

  // Handles the entry `name` of the folder open at `dirfd`; path_ is the
  // entry's path. True when the entry is a folder that was entered.
  bool Visit(int dirfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Problem(path_, errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      const Level& folder = levels_.back();
      fn_(WalkEntry{dirfd, name, path_, {st.st_dev, st.st_ino}, {folder.dev, folder.ino}});
      return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    int fd = ::openat(dirfd, name.c_str(), kFolderFlags);
    if (fd < 0) {
      Problem(path_, errno);
      return false;
    }
    return Push(fd, name);
  }

  std::string PathOf(const Level& l) const { return l.path_len == 0 ? clean_root_ : path_.substr(0, l.path_len); }

  void Problem(const std::string& path, int err) {
    if (!Vanished(err) && problem_) problem_(path, err);
  }

  // Enters the folder open at `fd` (taken), whose path is path_. False when
  // it is not walked.
  bool Push(int fd, std::string name) {
    struct stat st;
    if (IsPseudoFileSystem(fd) || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    Level level;
    level.name = std::move(name);
    level.path_len = path_.size();
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.fd = fd;
    if (int err = SortedNames(fd, &level.names)) Problem(PathOf(level), err);
    levels_.push_back(std::move(level));
    // The open levels are always the deepest ones: close the shallowest.
    if (levels_.size() - first_open_ > kWalkOpenFolders) {
      ::close(levels_[first_open_].fd);
      levels_[first_open_].fd = -1;
      ++first_open_;
    }
    return true;
  }

  void Pop() {
    const int child_fd = levels_.back().fd;
    levels_.pop_back();
    if (!levels_.empty()) {
      path_.resize(levels_.back().path_len);
      if (levels_.back().fd < 0) Reopen(child_fd);
    }
    if (child_fd >= 0) ::close(child_fd);
    first_open_ = std::min(first_open_, levels_.size());
  }

  bool Same(int fd, const Level& l) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino;
  }

  // Reopens the deepest level, closed earlier, from its child's descriptor;
  // when ".." is no longer that folder (it was moved), from the root down.
  void Reopen(int child_fd) {
    Level& parent = levels_.back();
    int fd = ::openat(child_fd, "..", kFolderFlags);
    if (fd >= 0 && Same(fd, parent)) {
      parent.fd = fd;
      first_open_ = levels_.size() - 1;
      return;
    }
    if (fd >= 0) ::close(fd);
    fd = ReopenFromRoot(levels_.size() - 1);
    if (fd >= 0) {
      parent.fd = fd;
      first_open_ = levels_.size() - 1;
      return;
    }
    // The folder is gone from where it was: what is left of it cannot be
    // reached without following the move. Its parent is reopened in turn.
    Problem(PathOf(parent), ESTALE);
    parent.next = parent.names.size();
    first_open_ = levels_.size() - 1;
  }

  // Opens level `depth` by name from the root, checking each level on the
  // way; -1 when any of them changed.
  int ReopenFromRoot(size_t depth) {
    int fd = ::open(root_.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    for (size_t i = 0;; ++i) {
      if (!Same(fd, levels_[i])) break;
      if (i == depth) return fd;
      int next = ::openat(fd, levels_[i + 1].name.c_str(), kFolderFlags);
      ::close(fd);
      fd = next;
      if (fd < 0) return -1;
    }
    ::close(fd);
    return -1;
  }

  const std::function<void(const WalkEntry&)>& fn_;
  const WalkProblemFunc& problem_;
  const Context& stop_;
  std::string root_;        // as the caller gave it, for reopening
  std::string clean_root_;  // as paths are reported
  std::string path_;        // of the current entry or folder
  std::vector<Level> levels_;
  size_t first_open_ = 0;  // levels below this index are closed
};

}  // namespace

void WalkTree(const std::string& root, const std::function<void(const WalkEntry&)>& fn, const WalkProblemFunc& problem,
              const Context& stop) {
  if (stop.Cancelled()) return;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (problem && !Vanished(errno)) problem(root, errno);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    struct stat folder {};
    (void)::stat(DirName(root).c_str(), &folder);  // unknown (zero) when it cannot be read
    fn(WalkEntry{AT_FDCWD, root, root, {st.st_dev, st.st_ino}, {folder.st_dev, folder.st_ino}});
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  int fd = ::open(root.c_str(), kFolderFlags);
  if (fd < 0) {
    if (problem && !Vanished(errno)) problem(root, errno);
    return;
  }
  Walk(fn, problem, stop).Run(fd, root);
}

void DoWalkDir(const std::string& root, const std::function<void(const std::string&)>& fn, const Context& stop) {
  WalkTree(
      root, [&](const WalkEntry& e) { fn(e.path); }, {}, stop);
}

}  // namespace kx
