// The client of the cloud verdict service.
//
// Every call goes over HTTPS under the base URL with the path prefix "v2";
// certificates are always verified. Scan, list and event calls are signed:
// their query carries the device identifier ("mid"), the user id, the time in
// Unix seconds ("t") and "hash", the MD5 of the call's key, mid, t, uid and
// the JSON body; their body is sent gzip-compressed. The version query carries
// only mid; the deep-check upload carries the file's MD5 in place of "hash".
// The signing keys are build settings shared with the service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cloud_api.h"
#include "util/http/http_client.h"

namespace kx {

struct CloudOptions {
  std::string base_url;  // e.g. "https://cloud.example"; may carry a path
  // Bound of each call, the answer's body included.
  std::chrono::milliseconds timeout{10000};
  // Extra certificate authority to trust (tests); empty: the system's.
  std::string ca_file;
};

// Uploads larger than these (2 MiB for deep checks, 1 MiB for remote
// decoding) are refused before anything is sent.
inline constexpr int64_t kDeepCheckMaxSize = 2 * 1024 * 1024;
inline constexpr int64_t kDecodePHPMaxSize = 1024 * 1024;

// The user id every call names.
inline constexpr const char kCloudUID[] = "1000000";

// Lower-case hex MD5 of key, mid, t, uid and body, concatenated.
std::string GenSignature(std::string_view key, std::string_view mid, std::string_view t, std::string_view uid,
                         std::string_view body);

// `relative` resolved against `base` as a relative reference (RFC 3986): a
// base whose path does not end in "/" loses its last segment.
std::string ResolveReference(std::string_view base, std::string_view relative);

class Cloud final : public CloudAPI {
 public:
  // Sends nothing. `mid` is the device identifier to name.
  Cloud(CloudOptions options, std::string mid);

  Error DeepCheck(const std::string& path, const std::string& md5) override;
  void Destroy() override {}
  Result<Version> GetServerStatus() override;
  Result<Md5ListResp> QueryBWList(const std::vector<std::string>& md5s) override;
  Result<Md5ListResp> QueryBWListFromCloud(const std::vector<std::string>& md5s) override;
  Result<Md5ListResp> QueryBWListFromLocal(const std::vector<std::string>& md5s) override;
  Error ReportEvent(const std::string& event, const std::string& data, const std::string& version) override;
  Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) override;

  // The version query itself: a 2xx answer gives the decoded version, any
  // other status an empty version without error; a transport failure or a
  // 2xx body that is not a version record is an error.
  Result<Version> QueryServerStatus();

  // Has the service decode a PHP file (sent zlib-compressed in base64, with
  // its MD5) and returns the decoded text. Not used by scans.
  Result<std::string> DecodePHP(const std::string& path);

  // The service's dump of type `type`, as the raw answer (still compressed
  // when `compressed` asked for gzip). Not used by scans.
  Result<http::Response> Dump(const std::string& type, bool compressed);

  const std::string& mid() const { return mid_; }

 private:
  // Query "mid=..&uid=..&t=..&hash=.." signed with `key` over `body`.
  std::string SignedQuery(std::string_view key, const std::string& body, bool mid_t_uid_order) const;
  Result<http::Response> PostGzip(const std::string& url, const std::string& json) const;

  CloudOptions options_;
  http::Client client_;
  std::string mid_;
};

// A client over the build's cloud settings and this process's device
// identifier (computed now when no call asked for it before). Sends nothing.
std::shared_ptr<Cloud> NewCloudApi(const std::string& cache_name, const CloudOptions& options);

}  // namespace kx
