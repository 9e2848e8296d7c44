// An exclusive lock on a folder, held by this process for as long as the
// FolderLock lives, so that two processes never work in one folder at once.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace kx {

// The lock stayed taken by another process for the whole wait.
const Error& ErrFolderBusy();  // "folder is in use by another process"

// An advisory lock (flock) on the folder itself: nothing is created in it,
// and the lock goes with the process, however it ends. Move-only; the
// destructor releases it.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock on `folder`, waiting at most `wait` while another process
  // holds it (then ErrFolderBusy()). A folder that cannot be opened is
  // refused with its system error.
  static Result<FolderLock> Acquire(const std::string& folder, std::chrono::milliseconds wait);

  bool Held() const { return fd_ >= 0; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kx
