/*
 * Carries out the self-update. BackgroundRun decides from the stored next-check time whether a
 * check is due. update then reads the running executable, fetches the description and tries a
 * bsdiff patch, falling back to the gzip-compressed full image. Each candidate image is accepted
 * only when its SHA-256 equals the description's 32 bytes, and the installer writes it over the
 * executable. FetchInfo sets Info, which the patch and full-image fetches read for the new version
 * and hash, so it must succeed before them. All network access goes through fetch, which creates
 * an HTTPRequester on first use when none was set.
 */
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
#include "model/records.h"
#include "util/bsdiff/bspatch.h"
#include "util/gzip/gzip.h"
#include "util/paths.h"

namespace kx::cli {
namespace {

constexpr char kPlatform[] = "linux-amd64";
// Bounds every image held in memory: the running executable read from disk, an HTTP body, a
// patched result and a gunzipped image, 1 GiB each.
constexpr size_t kMaxImageBytes = size_t{1} << 30;
// The check-time file holds one short timestamp, so at most this many bytes are read from it.
constexpr size_t kMaxTimeFileBytes = 4096;

// Lower-cases through unsigned char, because std::tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  // The connect bound never exceeds the whole-exchange bound: a 10 s query caps connecting at 10 s
  // even when the configured connect bound is longer.
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  options.max_body_bytes = kMaxImageBytes;
  // What replaces the executable is fetched over HTTPS only.
  options.https_only = true;
  auto answer = http::Client(options).Get(url);
  if (answer.err) return {{}, answer.err};
  if (answer.value.status != 200) return {{}, Errorf("bad http status from {}: {}", url, answer.value.status_text)};
  return {std::move(answer.value.body), {}};
}

// Sub-second parts are dropped. The offset is written as ±hh:mm, e.g. tm_gmtoff -19800 gives off
// 19800, 19800/3600 = 5 and (19800 % 3600)/60 = 30, so "-05:30".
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
  // Timestamp parses the text; the result is converted to a system_clock point, and the
  // nanoseconds are truncated to the clock's resolution by duration_cast.
  const auto t = Timestamp::ParseRFC3339(s);
  if (!t) return {{}, bad};
  // The zero time, 0001-01-01T00:00:00Z, reads as an unset Timestamp.
  constexpr int64_t kYearOneSeconds = -62135596800;
  const int64_t seconds = t->set ? t->unix_seconds : kYearOneSeconds;
  return {std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds)) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->nanos)),
          {}};
}

TimePoint ReadTime(const std::string& path) {
  const TimePoint blocked = std::chrono::system_clock::now() + std::chrono::hours(1000);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file means "due now". Any other open failure, a failed read or unparsable text
  // yields a time 1000 hours ahead, which WantUpdate reads as "not due".
  if (fd < 0) return errno == ENOENT ? TimePoint{} : blocked;
  std::string text;
  const bool read_ok = ReadAll(fd, text, kMaxTimeFileBytes);
  ::close(fd);
  if (!read_ok) return blocked;
  auto t = ParseRFC3339(text);
  return t.err ? blocked : t.value;
}

bool WriteTime(const std::string& path, TimePoint t) {
  // O_NOFOLLOW refuses to write through a symbolic link at the path, and O_TRUNC makes the new
  // text the whole file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, FormatRFC3339(t));
  // A failed close counts as a failed write, since close can report errors of data written
  // earlier.
  return ::close(fd) == 0 && ok;
}

bool VerifySha(std::string_view data, std::string_view sha256) { return update::ChecksumForBytes(data) == sha256; }

std::string Updater::GetExecRelativeDir(const std::string& rel) const {
  return JoinPath(DirName(Executable.value), rel);
}

Error Updater::BackgroundRun() {
  // Reset first, so a skipped or failed run never reports an earlier run's install.
  installed_ = false;
  // GetExecRelativeDir needs Executable.value, so a failure finding the executable stops here.
  if (Executable.err) return Executable.err;
  std::error_code ignored;
  // A failure to create the folder is ignored here; it shows up when WantUpdate cannot write
  // cktime.
  std::filesystem::create_directories(GetExecRelativeDir(Dir), ignored);
  if (!WantUpdate()) {
    // ForceCheck skips the stored time, so for a non-dev version a false WantUpdate can only come
    // from a failed WriteTime.
    if (ForceCheck && CurrentVersion != "dev") {
      return Errorf("update: cannot write {}", GetExecRelativeDir(Dir + "cktime"));
    }
    return {};
  }
  // Asked before any download, so an executable that cannot be replaced costs no network traffic.
  if (Error err = Installer.CanUpdate()) return err;
  return update();
}

bool Updater::WantUpdate() {
  const std::string path = GetExecRelativeDir(Dir + "cktime");
  if (CurrentVersion == "dev") return false;
  const auto now = std::chrono::system_clock::now();
  // Without ForceCheck, a stored time still ahead skips the check. A missing file reads as the
  // epoch and is therefore due.
  if (!ForceCheck && ReadTime(path) > now) return false;
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const int64_t day_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24)).count();
  // The next check is 24 h plus a uniform jitter in [0, 24 h), e.g. a jitter of 6 h stores now +
  // 30 h. The time is stored before any download, so a failed update also waits until then.
  const auto jitter = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, day_ns - 1)(rng));
  return WriteTime(path, now + std::chrono::hours(24) + std::chrono::duration_cast<TimePoint::duration>(jitter));
}

Error Updater::update() {
  if (Executable.err) return Executable.err;
  const int fd = ::open(Executable.value.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", Executable.value, std::strerror(errno));
  std::string current;
  // The whole running image is read because the patch applies to these bytes; errno is saved
  // before close can change it.
  const bool read_ok = ReadAll(fd, current, kMaxImageBytes);
  const int read_errno = errno;
  ::close(fd);
  if (!read_ok) return Errorf("read {}: {}", Executable.value, std::strerror(read_errno));

  if (Error err = FetchInfo()) return err;
  // Only equal version strings end the run here; any other version, older included, goes on to
  // download.
  if (Info.Version == CurrentVersion) return {};

  auto image = FetchAndVerifyPatch(current);
  // A patch that fails for any reason falls back to the full image. Other patch errors are logged
  // only when DiffURL is set; the hash mismatch always is.
  if (image.err) {
    if (image.err == ErrHashMismatch()) {
      PlainLog("update: hash mismatch from patched binary");
    } else if (!DiffURL.empty()) {
      PlainLog("update: patching binary, {}", image.err);
    }
    image = FetchAndVerifyFullBin();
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
  // FromBytes reports the install error and, separately, the error of restoring the old
  // executable; when the restore also failed, both texts go into one error.
  if (outcome.rollback_err) {
    return Error::New(
        FormatMessage("update and recovery errors: %q %q", {outcome.err.Text(), outcome.rollback_err.Text()}));
  }
  if (outcome.err) return outcome.err;
  installed_ = true;
  return {};
}

Error Updater::FetchInfo() {
  // The request is <ApiURL><CmdName>/linux-amd64.json, both elements query-escaped.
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
      // get throws when the field is not a string, and the catch turns that into a bad-description
      // error. Of keys differing only in case, the one iterated last wins.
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
  // The hash must decode to 32 bytes, the size of a SHA-256 digest; an absent Sha256 stays empty
  // and fails here. Info is replaced only now, so a failed read keeps the previous description.
  if (info.Sha256.size() != 32) return ErrBadInfoHash();
  Info = std::move(info);
  return {};
}

Result<std::string> Updater::FetchAndVerifyPatch(std::string_view current) {
  auto image = FetchAndApplyPatch(current);
  if (image.err) return image;
  if (!VerifySha(image.value, Info.Sha256)) return {{}, ErrHashMismatch()};
  return image;
}

Result<std::string> Updater::FetchAndApplyPatch(std::string_view current) {
  // The patch goes from CurrentVersion to Info.Version, so FetchInfo must have run first.
  auto patch = fetch(DiffURL + http::QueryEscape(CmdName) + "/" + http::QueryEscape(CurrentVersion) + "/" +
                         http::QueryEscape(Info.Version) + "/" + http::QueryEscape(kPlatform),
                     kUpdateDownloadTimeout);
  if (patch.err) return patch;
  // The patch is applied to the running image's bytes, and its output is bounded like any image.
  return bsdiff::ApplyPatch(current, patch.value, kMaxImageBytes);
}

Result<std::string> Updater::FetchAndVerifyFullBin() {
  auto image = FetchBin();
  if (image.err) return image;
  if (!VerifySha(image.value, Info.Sha256)) return {{}, ErrHashMismatch()};
  return image;
}

Result<std::string> Updater::FetchBin() {
  auto packed = fetch(BinURL + http::QueryEscape(CmdName) + "/" + http::QueryEscape(Info.Version) + "/" +
                          http::QueryEscape(kPlatform) + ".gz",
                      kUpdateDownloadTimeout);
  if (packed.err) return packed;
  // The decompressed size is bounded too, so a small body cannot expand past kMaxImageBytes.
  return Gunzip(packed.value, kMaxImageBytes);
}

Result<std::string> Updater::fetch(const std::string& url, std::chrono::milliseconds timeout) {
  // Created once and then reused; a test can set requester beforehand to answer every fetch.
  if (!requester) requester = std::make_shared<HTTPRequester>();
  return requester->Fetch(url, timeout);
}

}  // namespace kx::cli
