#include "util/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kx {

const Error& ErrFolderBusy() {
  static const Error e = Error::New("folder is in use by another process");
  return e;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FolderLock> FolderLock::Acquire(const std::string& folder, std::chrono::milliseconds wait) {
  // Close-on-exec: a child process must not keep the lock alive after us.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {FolderLock(), Errorf("open {}: {}", folder, std::strerror(errno))};
  FolderLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {std::move(lock), Error()};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return {FolderLock(), Errorf("lock {}: {}", folder, std::strerror(errno))};
    if (std::chrono::steady_clock::now() >= deadline) return {FolderLock(), ErrFolderBusy()};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kx
