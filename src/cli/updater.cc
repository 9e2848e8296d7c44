#include "cli/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "cli/console.h"
#include "util/bsdiff/bspatch.h"
#include "rules/gzip.h"
#include "util/paths.h"

namespace kx::cli {
namespace {

constexpr char kPlatform[] = "linux-amd64";
constexpr size_t kMaxImageBytes = size_t{1} << 30;
constexpr size_t kMaxTimeFileBytes = 4096;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

const Error& ErrHashMismatch() {
  static const Error e = Error::New("new file hash mismatch after patch");
  return e;
}

const Error& ErrBadInfoHash() {
  static const Error e = Error::New("bad cmd hash in info");
  return e;
}

Result<std::string> HTTPRequester::Fetch(const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientOptions options = options_;
  options.timeout = timeout;
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  options.max_body_bytes = kMaxImageBytes;
  auto answer = http::Client(options).Get(url);
  if (answer.err) return {{}, answer.err};
  if (answer.value.status != 200) return {{}, Errorf("bad http status from {}: {}", url, answer.value.status_text)};
  return {std::move(answer.value.body), {}};
}

std::string FormatRFC3339(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (tm.tm_gmtoff == 0) return out + "Z";
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  return out + fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  static const Error bad = Error::New("not an RFC 3339 time");
  int year, month, day, hour, minute, second;
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, month) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, minute) || s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return {{}, bad};
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {{}, bad};
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return {{}, bad};
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !ReadDigits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return {{}, bad};
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    pos += 6;
  }
  if (pos != s.size()) return {{}, bad};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = timegm(&tm) - offset;
  return {std::chrono::system_clock::from_time_t(utc) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)),
          {}};
}

TimePoint readTime(const std::string& path) {
  const TimePoint blocked = std::chrono::system_clock::now() + std::chrono::hours(1000);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? TimePoint{} : blocked;
  std::string text;
  const bool read_ok = ReadAll(fd, text, kMaxTimeFileBytes);
  ::close(fd);
  if (!read_ok) return blocked;
  auto t = ParseRFC3339(text);
  return t.err ? blocked : t.value;
}

bool writeTime(const std::string& path, TimePoint t) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, FormatRFC3339(t));
  return ::close(fd) == 0 && ok;
}

bool verifySha(std::string_view data, std::string_view sha256) { return update::ChecksumForBytes(data) == sha256; }

std::string Updater::getExecRelativeDir(const std::string& rel) const {
  return JoinPath(DirName(Executable.value), rel);
}

Error Updater::BackgroundRun() {
  installed_ = false;
  if (Executable.err) return Executable.err;
  std::error_code ignored;
  std::filesystem::create_directories(getExecRelativeDir(Dir), ignored);
  if (!wantUpdate()) {
    if (ForceCheck && CurrentVersion != "dev") {
      return Errorf("update: cannot write {}", getExecRelativeDir(Dir + "cktime"));
    }
    return {};
  }
  if (Error err = Installer.CanUpdate()) return err;
  return update();
}

bool Updater::wantUpdate() {
  const std::string path = getExecRelativeDir(Dir + "cktime");
  if (CurrentVersion == "dev") return false;
  const auto now = std::chrono::system_clock::now();
  if (!ForceCheck && readTime(path) > now) return false;
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const int64_t day_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24)).count();
  const auto jitter = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, day_ns - 1)(rng));
  return writeTime(path,
                   now + std::chrono::hours(24) + std::chrono::duration_cast<TimePoint::duration>(jitter));
}

Error Updater::update() {
  if (Executable.err) return Executable.err;
  const int fd = ::open(Executable.value.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", Executable.value, std::strerror(errno));
  std::string current;
  const bool read_ok = ReadAll(fd, current, kMaxImageBytes);
  const int read_errno = errno;
  ::close(fd);
  if (!read_ok) return Errorf("read {}: {}", Executable.value, std::strerror(read_errno));

  if (Error err = fetchInfo()) return err;
  if (Info.Version == CurrentVersion) return {};

  auto image = fetchAndVerifyPatch(current);
  if (image.err) {
    if (image.err == ErrHashMismatch()) {
      PlainLog("update: hash mismatch from patched binary");
    } else if (!DiffURL.empty()) {
      PlainLog("update: patching binary, {}", image.err);
    }
    image = fetchAndVerifyFullBin();
    if (image.err) {
      if (image.err == ErrHashMismatch()) {
        PlainLog("update: hash mismatch from full binary");
      } else {
        PlainLog("update: fetching full binary, {}", image.err);
      }
      return image.err;
    }
  }

  auto outcome = Installer.FromBytes(image.value);
  if (outcome.rollback_err) {
    return Error::New(FormatMessage("update and recovery errors: %q %q", {outcome.err.Text(), outcome.rollback_err.Text()}));
  }
  if (outcome.err) return outcome.err;
  installed_ = true;
  return {};
}

Error Updater::fetchInfo() {
  auto body = fetch(ApiURL + http::QueryEscape(CmdName) + "/" + http::QueryEscape(kPlatform) + ".json",
                    kUpdateQueryTimeout);
  if (body.err) return body.err;
  UpdateInfo info;
  try {
    const auto doc = nlohmann::json::parse(body.value);
    if (!doc.is_object()) return Error::New("update: description is not a JSON object");
    // Keys are matched without regard to case, as the server may spell them.
    for (const auto& [key, value] : doc.items()) {
      const std::string k = Lower(key);
      if (k == "version") info.Version = value.get<std::string>();
      if (k == "sha256") {
        auto sha = Base64Decode(value.get<std::string>());
        if (!sha) return Error::New("update: illegal base64 data in Sha256");
        info.Sha256 = *sha;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("update: bad description: {}", e.what());
  }
  if (info.Sha256.size() != 32) return ErrBadInfoHash();
  Info = std::move(info);
  return {};
}

Result<std::string> Updater::fetchAndVerifyPatch(std::string_view current) {
  auto image = fetchAndApplyPatch(current);
  if (image.err) return image;
  if (!verifySha(image.value, Info.Sha256)) return {{}, ErrHashMismatch()};
  return image;
}

Result<std::string> Updater::fetchAndApplyPatch(std::string_view current) {
  auto patch = fetch(DiffURL + http::QueryEscape(CmdName) + "/" + http::QueryEscape(CurrentVersion) + "/" +
                         http::QueryEscape(Info.Version) + "/" + http::QueryEscape(kPlatform),
                     kUpdateDownloadTimeout);
  if (patch.err) return patch;
  return bsdiff::ApplyPatch(current, patch.value, kMaxImageBytes);
}

Result<std::string> Updater::fetchAndVerifyFullBin() {
  auto image = fetchBin();
  if (image.err) return image;
  if (!verifySha(image.value, Info.Sha256)) return {{}, ErrHashMismatch()};
  return image;
}

Result<std::string> Updater::fetchBin() {
  auto packed = fetch(BinURL + http::QueryEscape(CmdName) + "/" + http::QueryEscape(Info.Version) + "/" +
                          http::QueryEscape(kPlatform) + ".gz",
                      kUpdateDownloadTimeout);
  if (packed.err) return packed;
  return Gunzip(packed.value, kMaxImageBytes);
}

Result<std::string> Updater::fetch(const std::string& url, std::chrono::milliseconds timeout) {
  if (!requester) requester = std::make_shared<HTTPRequester>();
  return requester->Fetch(url, timeout);
}

}  // namespace kx::cli
