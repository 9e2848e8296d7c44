/*
 * Implements the one-descriptor file handle. Open and Adopt each fill a fresh target with either a
 * descriptor and the size fstat gave, or an error and no descriptor. The target owns that
 * descriptor until it is destroyed or moved from. A move hands the descriptor over and leaves -1
 * behind, so only one object ever closes it. Read and StillAt use only the held descriptor and
 * give an empty string or false when there is none.
 */
#include "engine/scan_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kx {

ScanTarget ScanTarget::Open(int dirfd, const std::string& name, std::string path) {
  ScanTarget t;
  t.path_ = std::move(path);
  // O_NONBLOCK lets opening a FIFO return at once, so the regular-file check below can refuse it.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    t.errno_ = errno;
    t.err_ = Errorf("open {}: {}", t.path_, std::strerror(t.errno_));
    return t;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    t.errno_ = errno;
    t.err_ = Errorf("stat {}: {}", t.path_, std::strerror(t.errno_));
    ::close(fd);
    return t;
  }
  if (!S_ISREG(st.st_mode)) {
    t.err_ = Errorf("open {}: not a regular file", t.path_);
    ::close(fd);
    return t;
  }
  t.fd_ = fd;
  t.size_ = st.st_size;
  return t;
}

ScanTarget ScanTarget::Adopt(int fd, std::string path) {
  ScanTarget t;
  t.path_ = std::move(path);
  struct stat st {};
  // A negative fd, a failed fstat and a non-regular file all give the same message and no error
  // number, and a valid fd is closed because the target does not keep it.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    t.err_ = Errorf("open {}: not a regular file", t.path_);
    if (fd >= 0) ::close(fd);
    return t;
  }
  t.fd_ = fd;
  t.size_ = st.st_size;
  return t;
}

ScanTarget::~ScanTarget() {
  if (fd_ >= 0) ::close(fd_);
}

ScanTarget::ScanTarget(ScanTarget&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)),
      err_(std::move(other.err_)),
      errno_(other.errno_) {}

ScanTarget& ScanTarget::operator=(ScanTarget&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other's is taken, or it would stay open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    err_ = std::move(other.err_);
    errno_ = other.errno_;
  }
  return *this;
}

std::string ScanTarget::Read(int64_t limit) const {
  // The length is min(size_, limit) held within 0..size_: for a size of 100, a limit of 4096 gives
  // 100 and a limit of -5 gives 0.
  std::string buf(static_cast<size_t>(std::clamp<int64_t>(std::min(size_, limit), 0, size_)), '\0');
  size_t done = 0;
  while (fd_ >= 0 && done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
    // An interrupted pread is retried, while end of file or any other error stops the loop and the
    // buffer is cut to the bytes read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  buf.resize(done);
  return buf;
}

bool ScanTarget::StillAt(const std::string& path) const {
  struct stat open {
  }, named{};
  // lstat does not follow a symbolic link at `path`, so a link to the open file does not count as
  // the same file.
  return fd_ >= 0 && ::fstat(fd_, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace kx
