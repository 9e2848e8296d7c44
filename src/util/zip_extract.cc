#include "util/zip_extract.h"
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "util/paths.h"

namespace kx {

namespace {

constexpr size_t kCopyChunk = 32 * 1024;

// Permission bits of a zip entry, as the archive's creator recorded them:
// Unix creators store the whole mode in the upper half of the external
// attributes; DOS-family creators only a read-only flag.
mode_t EntryMode(zip_t* za, zip_uint64_t index, bool* is_dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX: {
        mode_t unix_mode = static_cast<mode_t>(attr >> 16);
        if (S_ISDIR(unix_mode)) *is_dir = true;
        mode = unix_mode & 07777;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        if (attr & 0x10) *is_dir = true;
        mode = (attr & 0x01) ? 0444 : 0666;
        break;
      default:
        break;
    }
  }
  if (*is_dir && opsys != ZIP_OPSYS_UNIX) mode = 0777;
  return mode;
}

// No setuid, setgid or sticky bits from an archive; the owner keeps the
// access needed to read the entry and to remove the folder afterwards.
mode_t MaskMode(mode_t mode, bool is_dir) { return (mode & 0777) | (is_dir ? 0700 : 0600); }

// Creates `dir` and any missing parents with `mode`; errors are left to the
// caller's next step to notice.
void MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash), mode);
  ::mkdir(dir.c_str(), mode);
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

// Removes the temporary folder and all it holds when the walk ends.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the entry's data into `fd`, checking it against the declared size;
// libzip checks the checksum when the data ends.
Error CopyEntry(zip_file_t* zf, int fd, const std::string& name, const std::string& target,
                bool size_known, zip_uint64_t declared) {
  std::vector<char> buf(kCopyChunk);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return Errorf("zip: {}: {}", name, zip_error_strerror(zip_file_get_error(zf)));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (size_known && total > declared) return Errorf("zip: {}: more data than declared", name);
    if (!WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      int e = errno;
      return Errorf("write {}: {}", target, std::strerror(e));
    }
  }
  if (size_known && total != declared) return Errorf("zip: {}: unexpected end of data", name);
  return {};
}

// Extracts one file entry to `target`, calls `fn` with it and removes it.
Error ExtractFile(zip_t* za, zip_uint64_t index, const zip_stat_t& st, mode_t mode,
                  const std::string& target, const ZipEntryFunc& fn) {
  MakeDirs(Parent(target), 0750);

  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
  if (!zf) return Errorf("zip: {}: {}", st.name, zip_error_strerror(zip_get_error(za)));

  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    return Errorf("open {}: {}", target, std::strerror(e));
  }
  Error err = CopyEntry(zf.get(), fd, st.name, target, (st.valid & ZIP_STAT_SIZE) != 0, st.size);
  if (::close(fd) != 0 && !err) {
    int e = errno;
    err = Errorf("close {}: {}", target, std::strerror(e));
  }
  zf.reset();
  if (err) {
    ::unlink(target.c_str());
    return err;
  }
  Error cb = fn(target);
  ::unlink(target.c_str());
  return cb;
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

Error ScanZip(const std::string& archive_path, const std::string& base_dir, uint64_t limit,
              const ZipEntryFunc& fn) {
  std::string base = base_dir.empty() ? TempDir() : base_dir;
  std::string tmpl = JoinPath(base, "szipproc_XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    int e = errno;
    return Errorf("mkdirtemp {}: {}", tmpl, std::strerror(e));
  }
  TempFolder tmp(buf.data());

  // Open without blocking or following a final link: a path swapped for a
  // FIFO after the walker saw a regular file must not hang the scan.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Errorf("zip: open {}: {}", archive_path, std::strerror(e));
  }
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return Errorf("zip: open {}: not a regular file", archive_path);
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd, 0, &zerr));  // owns fd on success
  if (!za) {
    ::close(fd);
    return Errorf("zip: open {}: {}", archive_path, ZipErrorText(zerr));
  }

  if (limit == 0) limit = kZipDefaultLimit;
  if (limit < ZipSize(za.get())) return ErrZipOverLimit();

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return Errorf("zip: entry {}: {}", i, zip_error_strerror(zip_get_error(za.get())));
    }
    std::string name = st.name;
    bool is_dir = !name.empty() && name.back() == '/';
    mode_t mode = MaskMode(EntryMode(za.get(), index, &is_dir), is_dir);
    std::string target = CleanFileName(tmp.path(), tmp.path() + "/" + name);

    if (is_dir) {
      MakeDirs(target, mode);
      continue;
    }
    if (Error err = ExtractFile(za.get(), index, st, mode, target, fn)) return err;
  }
  return {};
}

}  // namespace kx
