#include "util/zip_extract.h"
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/log.h"
#include "util/paths.h"

namespace kx {

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

std::string LastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.find_last_of('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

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

// Closes the descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the entry's data into `fd` in bounded pieces, never writing past
// `bound`; the data must match the declared size, and libzip checks the
// checksum when the data ends. Returns why the entry is skipped, or nothing.
std::string CopyEntry(zip_file_t* zf, int fd, bool size_known, zip_uint64_t declared, uint64_t bound) {
  std::vector<char> buf(kCopyChunk);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return zip_error_strerror(zip_file_get_error(zf));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (size_known && total > declared) return "more data than declared";
    if (total > bound) return fmt::format("expands past {} bytes", bound);
    if (!WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return fmt::format("write temporary file: {}", std::strerror(errno));
    }
  }
  if (size_known && total != declared) return "unexpected end of data";
  return {};
}

void LogSkipped(const std::string& label, const std::string& entry, const std::string& why) {
  PlainLog("[zip] {}: skipped entry {}: {}", label, entry, why);
}

}  // namespace

const Error& ErrZipOverLimit() {
  static const Error e = Error::New("ZIP UNCOMPRESS OVERLIMIT");
  return e;
}

uint64_t ZipSize(zip_t* archive) {
  if (!archive) return 0;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size > std::numeric_limits<uint64_t>::max() - total) return std::numeric_limits<uint64_t>::max();
    total += st.size;
  }
  return total;
}

std::string CleanFileName(const std::string& folder, const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string dir = CleanPath(folder);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (clean.size() > prefix.size() && clean.compare(0, prefix.size(), prefix) == 0) return clean;

  auto fresh = TempFileName(dir, "clean_");
  if (!fresh.err) return fresh.value;
  std::string last = LastElement(path);
  // The last element of an escaping path may itself be "..", "." or "/";
  // those would name the folder or its parent.
  if (last.empty() || last == "." || last == ".." || last == "/") last = "clean_entry";
  return JoinPath(dir, last);
}

Error ScanZip(int archive_fd, const std::string& label, const std::string& base_dir, const ZipLimits& limits,
              const ZipEntryFunc& fn) {
  // libzip takes the descriptor it is given; keep the caller's.
  int own = ::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    int e = errno;
    return Errorf("zip: open {}: {}", label, std::strerror(e));
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(own, 0, &zerr));  // owns `own` on success
  if (!za) {
    ::close(own);
    return Errorf("zip: open {}: {}", label, ZipErrorText(zerr));
  }

  const std::string base = base_dir.empty() ? TempDir() : base_dir;
  auto tmp = AnonymousFile(base);
  if (tmp.err) return tmp.err;
  FdCloser tmp_fd{tmp.value};

  // One entry at a time is on disk: keep it well below the free space.
  uint64_t entry_bound = limits.entry;
  struct statvfs vfs;
  if (::fstatvfs(tmp_fd.fd, &vfs) == 0) {
    entry_bound = std::min<uint64_t>(entry_bound, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / 4);
  }
  uint64_t left = limits.total;

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      LogSkipped(label, fmt::format("#{}", i), zip_error_strerror(zip_get_error(za.get())));
      continue;
    }
    const std::string name = st.name;
    if (!name.empty() && name.back() == '/') continue;  // a folder
    if (left == 0) {
      PlainLog("[zip] {}: extraction limit of {} bytes reached, {} entries not scanned", label, limits.total,
               count - i);
      return ErrZipOverLimit();
    }
    uint64_t bound = std::min(entry_bound, left);
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size < UINT64_MAX / std::max<uint64_t>(limits.ratio, 1)) {
      bound = std::min(bound, std::max(limits.ratio_floor, st.comp_size * limits.ratio));
    }
    const bool size_known = (st.valid & ZIP_STAT_SIZE) != 0;
    if (size_known && st.size > bound) {
      LogSkipped(label, name, fmt::format("declared size {} over the limit of {} bytes", st.size, bound));
      continue;
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), index, 0));
    if (!zf) {
      LogSkipped(label, name, zip_error_strerror(zip_get_error(za.get())));
      continue;
    }
    if (::ftruncate(tmp_fd.fd, 0) != 0 || ::lseek(tmp_fd.fd, 0, SEEK_SET) != 0) {
      int e = errno;
      return Errorf("zip: temporary file: {}", std::strerror(e));
    }
    std::string why = CopyEntry(zf.get(), tmp_fd.fd, size_known, st.size, bound);
    zf.reset();
    struct stat written {};
    if (::fstat(tmp_fd.fd, &written) == 0) left -= std::min<uint64_t>(left, static_cast<uint64_t>(written.st_size));
    if (!why.empty()) {
      LogSkipped(label, name, why);
      continue;
    }
    if (Error cb = fn(tmp_fd.fd, name)) return cb;
  }
  return {};
}

Error ScanZip(const std::string& archive_path, const std::string& base_dir, uint64_t limit,
              const ZipEntryFunc& fn) {
  // Open without blocking or following a final link: a path swapped for a
  // FIFO after the walker saw a regular file must not hang the scan.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    return Errorf("zip: open {}: {}", archive_path, std::strerror(e));
  }
  FdCloser closer{fd};
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    return Errorf("zip: open {}: not a regular file", archive_path);
  }
  ZipLimits limits;
  if (limit != 0) limits.total = limit;
  return ScanZip(fd, archive_path, base_dir, limits, fn);
}

}  // namespace kx
