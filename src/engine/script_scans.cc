#include "engine/script_scans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "util/md5.h"
#include "util/paths.h"
#include "util/zip_extract.h"

namespace kx {
namespace {

constexpr auto kDecodeDeadline = std::chrono::seconds(3);
constexpr int64_t kMinPhpDecodeSize = 6;
constexpr int64_t kMinAspDecodeSize = 11;  // "size > 10"

bool Found(const ScanResult& r) { return r.Type == RTYPE::RTYPE_BLACK || r.Type == RTYPE::RTYPE_SUSP; }

// Black over suspicious over anything else.
int Severity(const ScanResult& r) {
  switch (r.Type) {
    case RTYPE::RTYPE_BLACK: return 2;
    case RTYPE::RTYPE_SUSP: return 1;
    default: return 0;
  }
}

// An input stream over bytes held elsewhere, without copying them.
class ViewStreamBuf : public std::streambuf {
 public:
  explicit ViewStreamBuf(std::string_view bytes) {
    char* p = const_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }
};

// Chooses between the verdict on the decoded text and the file's own scan
// (`own_scan`), then fills in the file's own MD5 and size, all from the one
// descriptor of `file`. The file is scanned too unless the decoded text is
// black: a script that notices it runs decoded can print something merely
// suspicious, which must not hide what its own text shows. The more severe
// verdict stands, the decoded one when they are equal.
template <class OwnScan>
Result<ScanResult> Finish(const ScanTarget& file, ScanResult decoded, const std::string& decoder_name,
                          OwnScan own_scan) {
  Result<ScanResult> out{std::move(decoded), Error()};
  bool decoded_stands = Found(out.value);
  if (out.value.Type != RTYPE::RTYPE_BLACK) {
    Result<ScanResult> own = own_scan();
    if (!decoded_stands || Severity(own.value) > Severity(out.value)) {
      out = std::move(own);
      out.value.Size = file.Size();
      decoded_stands = false;
    }
  }
  if (decoded_stands) {
    out.value.Decoder = decoder_name;
    out.value.FileName = file.Path();
  }
  // A file read in part has no MD5 by design; reading it whole for one
  // would undo that.
  if (out.value.MD5.empty() && !ReadInPart(file.Size())) {
    auto m = MD5FromFd(file.Fd());
    out.value.MD5 = m.err ? std::string() : m.value.MD5;
    out.value.Size = m.err ? 0 : m.value.Size;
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

Result<ScanResult> ScanPHP(const YaraScanner& s, const std::string& path) { return ScanPHP(s, ScanTarget::Open(path)); }

void YaraScanner::SetPhpDecoder(std::shared_ptr<Decoder> d) { decoders_.Set(".php", &ScanPHP, std::move(d)); }

void YaraScanner::SetAspDecoder(std::shared_ptr<Decoder> d) { decoders_.Set(".asp", &ScanASP, std::move(d)); }

Result<ScanResult> ScanPHP(const YaraScanner& s, const ScanTarget& file) {
  return ScanPHP(s, s.PhpDecoder().get(), file);
}

Result<ScanResult> ScanPHP(const YaraScanner& s, Decoder* decoder, const ScanTarget& file) {
  if (decoder == nullptr) {
    auto r = s.ScanFile(file);
    if (!r.err && r.value.Decode == 1) {
      // A rule meant for decoded text says nothing about raw PHP.
      r.value.Handle = 0;
      r.value.Rule.clear();
      r.value.Type = RTYPE::RTYPE_WHITE;
    }
    return r;
  }
  if (!file.ok()) return {ScanResult{}, file.OpenError()};
  const int64_t size = file.Size();

  Error abs_err;
  std::string abs = AbsolutePath(file.Path(), &abs_err);
  if (abs_err) PlainLog("GET ABS({}): {}", file.Path(), abs_err);

  // The decoder runs in another process and opens the file by name: its
  // text counts only when that name led to the open file before and after
  // the run, so a file swapped meanwhile cannot lend its verdict to this one.
  ScanResult decoded;
  if (size < s.MaxDecodeSize() && size >= kMinPhpDecodeSize && !abs_err && file.StillAt(abs)) {
    auto ctx = Context::WithTimeout(kDecodeDeadline);
    std::string buf;
    if (!decoder->DecodeFromFile(ctx, abs, &buf) && buf.size() >= kMinDecodedSize && file.StillAt(abs)) {
      std::string_view text = buf;
      if (text.starts_with(kLambdaTracePrefix)) text.remove_prefix(sizeof(kLambdaTracePrefix) - 1);
      decoded = s.ScanDecodedPhp("<?php " + std::string(text));
    }
    ctx.Cancel();
  }
  return Finish(file, std::move(decoded), decoder->Name(), [&] { return s.ScanFile(file); });
}

Result<ScanResult> ScanASP(const YaraScanner& s, const std::string& path) { return ScanASP(s, ScanTarget::Open(path)); }

Result<ScanResult> ScanASP(const YaraScanner& s, const ScanTarget& file) {
  return ScanASP(s, s.AspDecoder().get(), file);
}

Result<ScanResult> ScanASP(const YaraScanner& s, Decoder* decoder, const ScanTarget& file) {
  if (decoder == nullptr) return s.ScanFile(file);
  if (!file.ok()) return {ScanResult{}, file.OpenError()};
  const int64_t size = file.Size();
  if (size >= s.MaxDecodeSize() || size < kMinAspDecodeSize || size > kWholeReadLimit) {
    return Finish(file, ScanResult{}, decoder->Name(), [&] { return s.ScanFile(file); });
  }

  // Below the decode limit the file is small: read it once, decode it from
  // memory, and scan these same bytes for the file's own scan.
  s.ExpectFile(size);
  const std::string bytes = file.Read(size);
  std::string decoded_text;
  bool decoded_ok;
  {
    auto ctx = Context::WithTimeout(kDecodeDeadline);
    ViewStreamBuf view(bytes);
    std::istream in(&view);
    decoded_ok = !decoder->DecodeFromStream(ctx, in, &decoded_text) && decoded_text.size() >= kMinDecodedSize;
    ctx.Cancel();
  }
  if (decoded_ok && decoded_text == bytes) {
    // Nothing was encoded: the decoded text is the file, so one rule pass
    // serves both the decoded-text scan and the file's own scan. Without a
    // verdict that pass went on to the fuzzy hash and is the file's own
    // scan; a verdict is weighed as any decoded one, against a full scan
    // (whose fuzzy hash may make a suspicious file black).
    auto r = s.ScanFileBytes(file, bytes, YaraScanner::AfterRules::kStopOnVerdict);
    if (!Found(r.value)) {
      r.value.Size = size;
      return r;
    }
    return Finish(file, std::move(r.value), decoder->Name(),
                  [&] { return s.ScanFileBytes(file, bytes, YaraScanner::AfterRules::kFullScan); });
  }
  ScanResult decoded;
  if (decoded_ok) decoded = s.ScanMemory(decoded_text, false);
  return Finish(file, std::move(decoded), decoder->Name(),
                [&] { return s.ScanFileBytes(file, bytes, YaraScanner::AfterRules::kFullScan); });
}

Result<ScanResult> ScanWAR(const YaraScanner& s, const std::string& path) { return ScanWAR(s, ScanTarget::Open(path)); }

Result<ScanResult> ScanWAR(const YaraScanner& s, const ScanTarget& file) {
  ScanResult result;
  if (!file.ok()) return {std::move(result), Error()};
  // Entries are extracted into unlinked temporary files and scanned through
  // their descriptors: an interrupted scan leaves nothing behind. An archive
  // that cannot be read, or only in part, keeps what was found in it.
  Error err = ScanZip(file.Fd(), file.Path(), s.TmpDir(), ZipLimits{}, [&](int fd, const std::string& name) -> Error {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // An entry that cannot be opened holds nothing found.
    ScanResult r = s.ScanFile(ScanTarget::Adopt(own, file.Path() + "/" + name)).ValueOr({});
    if (!Found(r)) return Error();
    result = std::move(r);
    result.FileName = file.Path();
    result.SubName = name;
    return result.Type == RTYPE::RTYPE_BLACK ? ErrDone() : Error();
  });
  // A black entry ends the walk on purpose, and an archive over the
  // extraction limit was read up to it (logged there): neither is an
  // archive that could not be read.
  if (err == ErrDone() || err == ErrZipOverLimit()) err = Error();
  return {std::move(result), std::move(err)};
}

}  // namespace kx
