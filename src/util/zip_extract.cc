#include "util/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "util/paths.h"
#include "util/zip_entry_sink.h"
#include "util/zip_second_reader.h"

namespace kx {

namespace {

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

// Closes the descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the file begins as a zip archive does ("PK"), for telling a
// damaged archive from a file that is none.
bool StartsLikeZip(int fd) {
  char head[2] = {0, 0};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == 'P' && head[1] == 'K';
}

// The entries of an archive libzip opened.
Error WalkWithLibzip(zip_t* za, zip_internal::EntrySink& sink, const ZipEntryFunc& fn) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      sink.LogSkipped(fmt::format("#{}", i), zip_error_strerror(zip_get_error(za)));
      continue;
    }
    const std::string name = st.name;
    if (!name.empty() && name.back() == '/') continue;  // a folder
    if (sink.TotalUsedUp()) return sink.TotalReached(count - i);
    std::optional<uint64_t> compressed;
    if (st.valid & ZIP_STAT_COMP_SIZE) compressed = st.comp_size;
    const uint64_t bound = sink.Bound(compressed);
    std::optional<uint64_t> declared;
    if (st.valid & ZIP_STAT_SIZE) declared = st.size;
    if (declared && *declared > bound) {
      sink.LogSkipped(name, fmt::format("declared size {} over the limit of {} bytes", *declared, bound));
      continue;
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
    if (!zf) {
      sink.LogSkipped(name, zip_error_strerror(zip_get_error(za)));
      continue;
    }
    // libzip checks the checksum when the data ends.
    auto read = [&](char* buf, size_t len, std::string* why) -> int64_t {
      zip_int64_t n = zip_fread(zf.get(), buf, len);
      if (n < 0) *why = zip_error_strerror(zip_file_get_error(zf.get()));
      return n;
    };
    Error err;
    const std::string why = sink.Extract(
        read, declared, [bound] { return bound; }, &err);
    if (err) return err;
    zf.reset();
    if (!why.empty()) {
      sink.LogSkipped(name, why);
      continue;
    }
    if (Error cb = fn(sink.Fd(), name)) return cb;
  }
  return {};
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

const Error& ErrNotZipArchive() {
  static const Error e = Error::New("NOT A ZIP ARCHIVE");
  return e;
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
  if (!za) ::close(own);

  auto sink = zip_internal::EntrySink::Open(base_dir, limits, label);
  if (sink.err) return sink.err;
  if (za) return WalkWithLibzip(za.get(), *sink.value, fn);

  // libzip refuses some archives that Java runs (see the second reader).
  bool opened = false;
  Error second = zip_internal::ScanZipSecondReader(archive_fd, label, *sink.value, fn, &opened);
  if (opened) {
    PlainLog("[zip] {}: read with the second reader ({})", label, ZipErrorText(zerr));
    return second;
  }
  if (zerr == ZIP_ER_NOZIP && !StartsLikeZip(archive_fd)) {
    // An empty file holds nothing that could be missed.
    struct stat st {};
    if (::fstat(archive_fd, &st) == 0 && st.st_size == 0) return {};
    return ErrNotZipArchive();
  }
  return Errorf("zip: open {}: {}; second reader: {}", label, ZipErrorText(zerr), second);
}

Error ScanZip(const std::string& archive_path, const std::string& base_dir, uint64_t limit, const ZipEntryFunc& fn) {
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
