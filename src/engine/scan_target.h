// One file under scan, opened once. Every part of its scan (decoding, rules,
// digests, fuzzy hash) reads through this one descriptor, never by the path
// again, so a file swapped during its scan can neither hang the scan (a FIFO
// is refused without blocking) nor mix two files' verdicts.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kx {

class ScanTarget {
 public:
  // Opens `name` inside the open folder `dirfd` (AT_FDCWD: the working
  // folder) read-only, without following a final symbolic link, without
  // blocking and only when it is a regular file; `path` is how the file is
  // reported. Opening from the parent's descriptor needs no full path, so
  // files below paths longer than PATH_MAX can be scanned. A failure is kept
  // in OpenError(); the target then has no descriptor.
  static ScanTarget Open(int dirfd, const std::string& name, std::string path);
  static ScanTarget Open(const std::string& path) { return Open(AT_FDCWD, path, path); }
  // Takes `fd` (an open regular file, such as an extracted archive entry) and
  // closes it with the target.
  static ScanTarget Adopt(int fd, std::string path);

  ScanTarget() = default;
  ~ScanTarget();
  ScanTarget(ScanTarget&& other) noexcept;
  ScanTarget& operator=(ScanTarget&& other) noexcept;
  ScanTarget(const ScanTarget&) = delete;
  ScanTarget& operator=(const ScanTarget&) = delete;

  bool ok() const { return fd_ >= 0; }
  const Error& OpenError() const { return err_; }
  // The system's error number of a failed open; 0 when it opened, or when
  // what it found was not a regular file.
  int OpenErrno() const { return errno_; }
  int Fd() const { return fd_; }
  // The length fstat gave when the file was opened.
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

  // The file's first min(Size(), limit) bytes, read with pread (the
  // descriptor's offset is not used); fewer on a read error.
  std::string Read(int64_t limit) const;
  // Whether `path` still names the file that is open (same device and
  // inode), for work that another process does by name.
  bool StillAt(const std::string& path) const;

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
  Error err_;
  int errno_ = 0;
};

}  // namespace kx
