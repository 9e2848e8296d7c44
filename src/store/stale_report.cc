#include "store/stale_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/paths.h"

namespace kx {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to `n` bytes from the start of `fd`.
Result<std::string> ReadHead(int fd, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {{}, Error::New(std::strerror(errno))};
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return {std::move(head), Error()};
}

}  // namespace

Result<bool> RemoveStaleReport(const std::string& path) {
  auto fail = [&](std::string_view why) { return Result<bool>{false, Errorf("{}: {}", path, why)}; };
  const std::string name = BaseName(path);

  Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {false, Error()};
    return fail(std::strerror(errno));
  }

  // Looked at before it is opened, so that a FIFO or a device is never
  // opened at all.
  struct stat seen {};
  if (::fstatat(dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return fail(std::strerror(errno));
  }
  if (S_ISLNK(seen.st_mode)) return fail("a symbolic link, left in place");
  if (!S_ISREG(seen.st_mode)) return fail("not a regular file, left in place");

  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return fail(std::strerror(errno));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(opened.st_mode) || !SameFile(seen, opened)) return fail("replaced while it was checked, left in place");

  auto head = ReadHead(file.get(), kReportHead.size());
  if (head.err) return fail(head.err.Text());
  if (head.value != kReportHead) return fail("not a report of kx, left in place");

  // The name must still be the file just read: another one put there
  // meanwhile is not ours to remove.
  struct stat now {};
  if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, opened)) {
    return fail("replaced while it was checked, left in place");
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(std::strerror(errno));
  return {true, Error()};
}

}  // namespace kx
