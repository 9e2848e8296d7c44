#include "util/zip_entry_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/fd_io.h"
#include "base/log.h"
#include "util/paths.h"

namespace kx::zip_internal {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// An anonymous file in `dir`: O_TMPFILE where the file system has it, else a
// fresh name removed at once. Either way it vanishes with its descriptor.
Result<int> AnonymousFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return {fd, Error()};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    int e = errno;
    return {-1, Errorf("open temporary file in {}: {}", dir, std::strerror(e))};
  }
  std::string tmpl = JoinPath(dir, "kxzip_XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {-1, Errorf("mkstemp {}: {}", tmpl, std::strerror(e))};
  }
  ::unlink(buf.data());
  return {fd, Error()};
}

}  // namespace

Result<std::unique_ptr<EntrySink>> EntrySink::Open(const std::string& base_dir, const ZipLimits& limits,
                                                   std::string label) {
  const std::string base = base_dir.empty() ? TempDir() : base_dir;
  auto tmp = AnonymousFile(base);
  if (tmp.err) return {nullptr, tmp.err};
  // One entry at a time is on disk: keep it well below the free space.
  uint64_t entry_bound = limits.entry;
  struct statvfs vfs;
  if (::fstatvfs(tmp.value, &vfs) == 0) {
    entry_bound = std::min<uint64_t>(entry_bound, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 4);
  }
  return {std::unique_ptr<EntrySink>(new EntrySink(tmp.value, limits, std::move(label), entry_bound)), Error()};
}

EntrySink::EntrySink(int fd, const ZipLimits& limits, std::string label, uint64_t entry_bound)
    : fd_(fd), limits_(limits), label_(std::move(label)), entry_bound_(entry_bound), left_(limits.total) {}

EntrySink::~EntrySink() { ::close(fd_); }

uint64_t EntrySink::Bound(std::optional<uint64_t> compressed) const {
  uint64_t bound = std::min(entry_bound_, left_);
  const uint64_t ratio = std::max<uint64_t>(limits_.ratio, 1);
  if (compressed && *compressed < std::numeric_limits<uint64_t>::max() / ratio) {
    bound = std::min(bound, std::max(limits_.ratio_floor, *compressed * ratio));
  }
  return bound;
}

std::string EntrySink::Extract(const PieceReader& read, std::optional<uint64_t> declared,
                               const std::function<uint64_t()>& bound, Error* err) {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    int e = errno;
    *err = Errorf("zip: temporary file: {}", std::strerror(e));
    return "temporary file";
  }
  std::vector<char> buf(kCopyChunk);
  uint64_t total = 0;
  std::string why;
  for (;;) {
    int64_t n = read(buf.data(), buf.size(), &why);
    if (n < 0) {
      if (why.empty()) why = "read error";
      break;
    }
    if (n == 0) {
      if (declared && total != *declared) why = "unexpected end of data";
      break;
    }
    total += static_cast<uint64_t>(n);
    if (declared && total > *declared) {
      why = "more data than declared";
      break;
    }
    if (const uint64_t b = bound(); total > b) {
      why = fmt::format("expands past {} bytes", b);
      break;
    }
    if (!WriteAll(fd_, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      why = fmt::format("write temporary file: {}", std::strerror(errno));
      break;
    }
  }
  struct stat written {};
  if (::fstat(fd_, &written) == 0) left_ -= std::min<uint64_t>(left_, static_cast<uint64_t>(written.st_size));
  return why;
}

void EntrySink::LogSkipped(const std::string& entry, const std::string& why) const {
  PlainLog("[zip] {}: skipped entry {}: {}", label_, entry, why);
}

Error EntrySink::TotalReached(int64_t entries_left) const {
  PlainLog("[zip] {}: extraction limit of {} bytes reached, {} entries not scanned", label_, limits_.total,
           entries_left);
  return ErrZipOverLimit();
}

}  // namespace kx::zip_internal
