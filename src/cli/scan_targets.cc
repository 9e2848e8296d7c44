#include "cli/scan_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx::cli {

Error CheckTarget(const std::string& target) {
  if (target.empty()) return Error::New("empty name");
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return Error::New(std::strerror(errno));
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) {
    flags |= O_DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    return Error::New("a symbolic link, not followed");
  } else if (!S_ISREG(st.st_mode)) {
    return Error::New("neither a folder nor a regular file");
  }
  const int fd = ::open(target.c_str(), flags);
  if (fd < 0) return Error::New(std::strerror(errno));
  ::close(fd);
  return Error();
}

}  // namespace kx::cli
