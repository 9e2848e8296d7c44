#include "engine/script_scans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "base/context.h"
#include "base/log.h"
#include "util/paths.h"
#include "util/zip_extract.h"

namespace kx {
namespace {

constexpr auto kDecodeDeadline = std::chrono::seconds(3);
constexpr int64_t kMinPhpDecodeSize = 6;
constexpr int64_t kMinAspDecodeSize = 11;  // "size > 10"

bool Found(const ScanResult& r) { return r.Type == RTYPE_BLACK || r.Type == RTYPE_SUSP; }

// The script file, opened once for a decoding scan: read-only, without
// following a final symbolic link and without blocking, and only when it is a
// regular file, so that a file swapped for a FIFO cannot hang the walk.
class ScriptFile {
 public:
  ScriptFile() = default;
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ~ScriptFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` and finds its length; the error is the scan's error.
  Error Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return Errorf("open {}: {}", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", path);
    size_ = st.st_size;
    return Error();
  }
  int64_t Size() const { return size_; }

  // The file's bytes from the start (at most Size(); fewer on a read error).
  std::string ReadAll() const {
    std::string buf(static_cast<size_t>(size_), '\0');
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    buf.resize(done);
    return buf;
  }

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// Falls back to the plain scan when decoding found nothing, and fills in the
// file's own MD5 and size.
Result<ScanResult> Finish(const YaraScanner& s, const std::string& path, int64_t size, ScanResult decoded,
                          const std::string& decoder_name) {
  Result<ScanResult> out{std::move(decoded), Error()};
  if (Found(out.value)) {
    out.value.Decoder = decoder_name;
    out.value.FileName = path;
  } else {
    out = s.ScanFile(path);
    out.value.Size = size;
  }
  if (out.value.MD5.empty()) {
    FileMD5 m = YaraScanner::GetFileMD5(path);
    out.value.MD5 = m.MD5;
    out.value.Size = m.Size;
  }
  return out;
}

std::string AbsolutePath(const std::string& path, Error* err) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) {
    *err = Error::New(std::strerror(errno));
    return "";
  }
  return JoinPath(buf, path);
}

}  // namespace

Result<ScanResult> ScanPHP(const YaraScanner& s, const std::string& path) {
  auto decoder = s.PhpDecoder();
  if (!decoder) {
    auto r = s.ScanFile(path);
    if (!r.err && r.value.Decode == 1) {
      // A rule meant for decoded text says nothing about raw PHP.
      r.value.Handle = 0;
      r.value.Rule.clear();
      r.value.Type = RTYPE_WHITE;
    }
    return r;
  }
  ScriptFile file;
  if (Error err = file.Open(path)) return {ScanResult{}, err};
  const int64_t size = file.Size();

  Error abs_err;
  std::string abs = AbsolutePath(path, &abs_err);
  if (abs_err) PlainLog("GET ABS({}): {}", path, abs_err);

  ScanResult decoded;
  if (size < s.MaxDecodeSize() && size >= kMinPhpDecodeSize && !abs_err) {
    auto ctx = Context::WithTimeout(kDecodeDeadline);
    std::string buf;
    if (!decoder->DecodeFromFile(ctx, abs, &buf) && buf.size() >= kMinDecodedSize) {
      std::string_view text = buf;
      if (text.starts_with(kLambdaTracePrefix)) text.remove_prefix(sizeof(kLambdaTracePrefix) - 1);
      decoded = s.ScanMemory("<?php " + std::string(text), false);
    }
    ctx.Cancel();
  }
  return Finish(s, path, size, std::move(decoded), decoder->Name());
}

Result<ScanResult> ScanASP(const YaraScanner& s, const std::string& path) {
  auto decoder = s.AspDecoder();
  if (!decoder) return s.ScanFile(path);
  ScriptFile file;
  if (Error err = file.Open(path)) return {ScanResult{}, err};
  const int64_t size = file.Size();

  ScanResult decoded;
  if (size < s.MaxDecodeSize() && size >= kMinAspDecodeSize) {
    auto ctx = Context::WithTimeout(kDecodeDeadline);
    // Below the decode limit the file is small: decode it from memory.
    std::istringstream in(file.ReadAll());
    std::string buf;
    if (!decoder->DecodeFromStream(ctx, in, &buf) && buf.size() >= kMinDecodedSize) {
      decoded = s.ScanMemory(buf, false);
    }
    ctx.Cancel();
  }
  return Finish(s, path, size, std::move(decoded), decoder->Name());
}

Result<ScanResult> ScanWAR(const YaraScanner& s, const std::string& path) {
  ScanResult result;
  ScanZip(path, s.TmpDir(), 0, [&](const std::string& entry) -> Error {
    auto r = s.ScanFile(entry).value;
    if (!Found(r)) return Error();
    result = std::move(r);
    result.FileName = path;
    // The entry's path inside the archive: what follows the extraction
    // folder ("szipproc_*") in the extracted file's path.
    auto at = entry.find("/szipproc_");
    auto slash = at == std::string::npos ? std::string::npos : entry.find('/', at + 1);
    result.SubName = slash == std::string::npos ? "" : entry.substr(slash + 1);
    return result.Type == RTYPE_BLACK ? ErrDone() : Error();
  });
  return {std::move(result), Error()};
}

}  // namespace kx
