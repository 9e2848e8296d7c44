// The self-updater: reads the update description from the update server,
// fetches a bsdiff 4 patch from the running version to the new one (or, when
// that fails, the whole new executable gzip-compressed), checks the result
// against the SHA-256 of the description and installs it with the executable
// replacer. Its folder "update/" beside the executable keeps the check-time
// file "cktime".
//
// Update server layout under its base URL (each element escaped as a query
// component):
//   <cmd>/linux-amd64.json                    {"Version": ..., "Sha256": <base64>}
//   <cmd>/<current>/<new>/linux-amd64         bsdiff 4 patch
//   <cmd>/<new>/linux-amd64.gz                gzip-compressed executable
//
// An Updater is used by one task at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/http/http_client.h"
#include "util/update/replacer.h"

namespace kx::cli {

using TimePoint = std::chrono::system_clock::time_point;

// Fetches URLs for the updater; `timeout` bounds the whole exchange.
class Requester {
 public:
  virtual ~Requester() = default;
  // The body of a 200 answer; any other status fails with
  // "bad http status from <url>: <status line>".
  virtual Result<std::string> Fetch(const std::string& url, std::chrono::milliseconds timeout) = 0;
};

// HTTPS GET (a plain http:// URL is refused, redirects included) with
// certificates always verified; `options` may name an extra certificate
// authority.
class HTTPRequester : public Requester {
 public:
  explicit HTTPRequester(http::ClientOptions options = {}) : options_(std::move(options)) {}
  Result<std::string> Fetch(const std::string& url, std::chrono::milliseconds timeout) override;

 private:
  http::ClientOptions options_;
};

// The update description.
struct UpdateInfo {
  std::string Version;
  std::string Sha256;  // 32 bytes
};

// Bounds of the update server's requests: the description is a query, the
// patch and the executable are downloads of some megabytes.
inline constexpr std::chrono::milliseconds kUpdateQueryTimeout{10000};
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{10 * 60 * 1000};

// "new file hash mismatch after patch" (also for the full executable).
const Error& ErrHashMismatch();
// "bad cmd hash in info".
const Error& ErrBadInfoHash();

class Updater {
 public:
  std::string CurrentVersion;            // "dev" never updates
  std::string ApiURL;                    // base URL of the descriptions, ending in "/"
  std::string CmdName;                   // first path element on the server
  std::string BinURL;                    // base URL of the full executables
  std::string DiffURL;                   // base URL of the patches; empty: failed patches are not logged
  std::string Dir;                       // check-time folder beside the executable, ending in "/"
  bool ForceCheck = false;               // do not consult the stored next-check time
  std::shared_ptr<Requester> requester;  // none: HTTPRequester with default options
  UpdateInfo Info;                       // the description last read

  // The executable to replace and the error met finding it; the replacer
  // (with its checks) that installs the new image there.
  Result<std::string> Executable;
  update::Update Installer;

  // Creates Dir, decides whether a check is due, checks that the executable
  // can be replaced and runs update(). Returns no error without installing
  // when the check is not due (ForceCheck unset) or the server names the
  // running version; with ForceCheck set, a check-time file that cannot be
  // written is an error. Installed() tells whether a new image is in place.
  Error BackgroundRun();
  bool Installed() const { return installed_; }

  // True when a check is due; the next check time is then stored (and only a
  // stored time says yes).
  bool WantUpdate();
  Error update();
  Error FetchInfo();
  Result<std::string> FetchAndVerifyPatch(std::string_view current);
  Result<std::string> FetchAndApplyPatch(std::string_view current);
  Result<std::string> FetchAndVerifyFullBin();
  Result<std::string> FetchBin();
  Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout);
  // `rel` joined to the executable's folder; called only once `Executable`
  // was found without error.
  std::string GetExecRelativeDir(const std::string& rel) const;

 private:
  bool installed_ = false;
};

// The check-time file: RFC 3339 with seconds and the zone offset ("Z" for
// UTC). A missing file reads as the epoch (a check is due); an unreadable
// file or text that is not such a time as now + 1000 hours.
TimePoint ReadTime(const std::string& path);
// Writes `t` as the whole file (mode 0644, no link followed); true on success.
bool WriteTime(const std::string& path, TimePoint t);
// RFC 3339 text of `t` in the local zone, and its parser (nullopt-like error
// for anything else).
std::string FormatRFC3339(TimePoint t);
Result<TimePoint> ParseRFC3339(std::string_view text);
// True when the SHA-256 of `data` is `sha256`.
bool VerifySha(std::string_view data, std::string_view sha256);

}  // namespace kx::cli
