/*
 * Client of the cloud service. Each operation builds a URL from options_.base_url, mostly with a
 * query signed by an MD5 over a key, the device identifier, the time, the uid and the body. It
 * sends the request through one HTTPS-only client and decodes the answer. PostGzip compresses JSON
 * bodies, and uploads of local files pass through ReadUpload, which bounds their size. ReadAnswer
 * reads statuses the same way for several operations, and each caller then turns any status but
 * 200 into an error.
 */
#include "cloud/cloud_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "cloud/cloud_json.h"
#include "cloud/device_id.h"
#include "kx/build_settings.h"
#include "util/gzip/gzip.h"
#include "util/md5.h"

namespace kx {
namespace {

constexpr int kDefaultGzipLevel = -1;  // zlib's Z_DEFAULT_COMPRESSION
// A decoded script larger than this is not taken from the service.
constexpr size_t kDecodedMaxSize = 64u << 20;

// Current Unix time in whole seconds, as decimal text.
std::string NowText() { return std::to_string(static_cast<int64_t>(std::time(nullptr))); }

bool Is2xx(long status) { return status >= 200 && status < 300; }

Error HttpReturnError(const CommonResponse& r) { return Errorf("http return({}),message({})", r.Status, r.Message); }

// The answer of an operation that names CommonResponse for failures: 204 is
// not read, any other 2xx body is decoded by `parse`, other statuses yield
// the decoded CommonResponse (or its decoding error).
template <typename T>
struct Answer {
  T ok{};
  CommonResponse failure;
  Error err;
};

template <typename T, typename Parse>
Answer<T> ReadAnswer(const Result<http::Response>& got, Parse parse) {
  Answer<T> a;
  if (got.err) {
    a.err = got.err;
    return a;
  }
  const http::Response& resp = got.value;
  // A 204 body is not read: ok and failure stay default and err stays empty.
  if (resp.status == 204) return a;
  if (Is2xx(resp.status)) {
    auto v = parse(resp.body);
    // A parse error is recorded, but the parsed value is still moved in; callers test err first.
    if (v.err) a.err = v.err;
    a.ok = std::move(v.value);
    return a;
  }
  auto c = ParseCommonResponse(resp.body);
  if (c.err) a.err = c.err;
  a.failure = std::move(c.value);
  return a;
}

// Reads the regular file at `path` without following a link or waiting on a
// special file; at most `limit` bytes are accepted, else the error is
// `overlimit` followed by the size.
Result<std::string> ReadUpload(const std::string& path, int64_t limit, std::string_view overlimit) {
  // O_NONBLOCK keeps open from blocking on a FIFO, and O_NOFOLLOW refuses a link at the last path
  // element. The type check then uses fstat on this descriptor, so it concerns the very file that
  // is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return {{}, Errorf("open {}: {}", path, std::strerror(e))};
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    return {{}, Errorf("stat {}: {}", path, std::strerror(e))};
  }
  if (!S_ISREG(st.st_mode)) return {{}, Errorf("deepcheck {}: not a regular file", path)};
  if (st.st_size > limit) return {{}, Errorf("{}{}", overlimit, static_cast<int64_t>(st.st_size))};
  std::string data;
  // One byte more than the limit is allocated so that growth after fstat shows: with limit 10, the
  // buffer holds 11 bytes, and reading 11 means the file outgrew the limit.
  data.resize(static_cast<size_t>(limit) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      return {{}, Errorf("read {}: {}", path, std::strerror(e))};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew past the limit after the size check.
  if (got > static_cast<size_t>(limit)) return {{}, Errorf("{}{}", overlimit, static_cast<int64_t>(got))};
  data.resize(got);
  return {std::move(data), Error()};
}

}  // namespace

// Hex MD5 of key, mid, t, uid and body concatenated in this order with no separators; the key is
// hashed but never placed in a query.
std::string GenSignature(std::string_view key, std::string_view mid, std::string_view t, std::string_view uid,
                         std::string_view body) {
  Md5 md5;
  md5.Update(key);
  md5.Update(mid);
  md5.Update(t);
  md5.Update(uid);
  md5.Update(body);
  return md5.HexDigest();
}

std::string ResolveReference(std::string_view base, std::string_view relative) {
  // scheme "://" authority, then the path up to and including its last "/".
  size_t scheme_end = base.find("://");
  size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t path_start = base.find_first_of("/?#", auth_start);
  std::string_view origin = base.substr(0, path_start);
  std::string_view path;
  // A query or fragment right after the authority counts as an empty path.
  if (path_start != std::string_view::npos && base[path_start] == '/') {
    size_t path_end = base.find_first_of("?#", path_start);
    path = base.substr(path_start, path_end == std::string_view::npos ? std::string_view::npos : path_end - path_start);
  }
  std::string merged(origin);
  if (path.empty()) {
    merged += '/';
  } else {
    merged += path.substr(0, path.rfind('/') + 1);
  }
  merged += relative;
  return merged;
}

Cloud::Cloud(CloudOptions options, std::string mid)
    : options_(std::move(options)),
      client_([&] {
        // The connect bound equals the whole request bound; ca_file passes the extra certificate
        // authority to the client.
        http::ClientOptions o;
        o.timeout = options_.timeout;
        o.connect_timeout = options_.timeout;
        o.ca_file = options_.ca_file;
        // The device identifier and file contents never travel in clear.
        o.https_only = true;
        return o;
      }()),
      mid_(std::move(mid)) {}

std::string Cloud::SignedQuery(std::string_view key, const std::string& body, bool mid_t_uid_order) const {
  // The time is read once, so the query and the hash name the same second; the two forms differ
  // only in parameter order.
  const std::string t = NowText();
  const std::string hash = GenSignature(key, mid_, t, kCloudUID, body);
  if (mid_t_uid_order) return fmt::format("mid={}&t={}&uid={}&hash={}", mid_, t, kCloudUID, hash);
  return fmt::format("mid={}&uid={}&t={}&hash={}", mid_, kCloudUID, t, hash);
}

Result<http::Response> Cloud::PostGzip(const std::string& url, const std::string& json) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Encoding", "gzip"}};
  // The signature in the query was computed over the uncompressed JSON that callers pass here.
  req.body = Gzip(json, kDefaultGzipLevel);
  return client_.Do(req);
}

Result<Version> Cloud::QueryServerStatus() {
  http::Request req;
  req.url = ResolveReference(options_.base_url, fmt::format("v2/version?mid={}", mid_));
  auto got = client_.Do(req);
  if (got.err) return {{}, got.err};
  // A non-2xx status or 204 yields a default Version with no error; only transport and decoding
  // failures are errors.
  if (!Is2xx(got.value.status) || got.value.status == 204) return {Version{}, Error()};
  return ParseVersion(got.value.body);
}

Result<Version> Cloud::GetServerStatus() { return QueryServerStatus(); }

// Answers an empty list, with no error, without any request.
Result<Md5ListResp> Cloud::QueryBWList(const std::vector<std::string>&) { return {Md5ListResp{}, Error()}; }

// Answers an empty list, with no error, without any request.
Result<Md5ListResp> Cloud::QueryBWListFromLocal(const std::vector<std::string>&) { return {Md5ListResp{}, Error()}; }

Result<Md5ListResp> Cloud::QueryBWListFromCloud(const std::vector<std::string>& md5s) {
  const std::string body = Md5ListReqJson(md5s);
  const std::string url = ResolveReference(options_.base_url, "v2/bwlist?" + SignedQuery(settings::kCloudListKey, body,
                                                                                         /*mid_t_uid_order=*/true));
  auto got = PostGzip(url, body);
  auto a = ReadAnswer<Md5ListResp>(got, ParseMd5ListResp);
  if (a.err) return {{}, a.err};
  // Any status but 200 becomes an error with the CommonResponse message. That message is empty for
  // 204 and for other 2xx answers, whose body was parsed as the list.
  if (got.value.status != 200) return {{}, Error::New(a.failure.Message)};
  return {std::move(a.ok), Error()};
}

Error Cloud::ReportEvent(const std::string& event, const std::string& data, const std::string& version) {
  const std::string body = EventJson(Event{version, data, event});
  const std::string url = ResolveReference(options_.base_url,
                                           "v2/heartbeat?" + SignedQuery(settings::kCloudEventKey, body, false));
  auto got = PostGzip(url, body);
  auto a = ReadAnswer<CommonResponse>(got, ParseCommonResponse);
  if (a.err) return a.err;
  // For a 2xx other than 200 the parsed body supplies status and message, which are empty for 204;
  // other statuses use the failure body.
  if (got.value.status != 200) return HttpReturnError(Is2xx(got.value.status) ? a.ok : a.failure);
  return Error();
}

Result<std::vector<ScanRespItem>> Cloud::Scan(const std::vector<ScanReqItem>& items) {
  const std::string body = ScanRequestJson(items);
  const std::string url = fmt::format("{}/v2/scan?{}", options_.base_url,
                                      SignedQuery(settings::kCloudScanKey, body, false));
  auto got = PostGzip(url, body);
  auto a = ReadAnswer<std::vector<ScanRespItem>>(got, ParseScanResponse);
  if (a.err) return {{}, a.err};
  if (got.value.status != 200) return {{}, Error::New(a.failure.Message)};
  return {std::move(a.ok), Error()};
}

Error Cloud::DeepCheck(const std::string& path, const std::string& md5) {
  // The hash field here carries the file's MD5 itself, not a GenSignature result.
  const std::string url = fmt::format("{}/v2/deep?mid={}&uid={}&t={}&hash={}", options_.base_url, mid_, kCloudUID,
                                      NowText(), md5);
  auto data = ReadUpload(path, kDeepCheckMaxSize, "deepcheck size overlimit=");
  if (data.err) return data.err;
  // The verdict named these bytes; a file changed since must not be sent in
  // their place.
  if (Md5Hex(data.value) != md5) return Errorf("deepcheck {}: content no longer has md5 {}", path, md5);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Encoding", "gzip"}};
  req.body = Gzip(data.value, kDefaultGzipLevel);
  auto got = client_.Do(req);
  if (got.err) return got.err;
  if (got.value.status == 200) return Error();
  CommonResponse r = ParseCommonResponse(got.value.body).ValueOr({});  // a decoding failure leaves it empty
  return HttpReturnError(r);
}

Result<std::string> Cloud::DecodePHP(const std::string& path) {
  auto data = ReadUpload(path, kDecodePHPMaxSize, "DecodePHP size overlimit=");
  if (data.err) return {{}, data.err};
  const std::string md5 = Md5Hex(data.value);
  // The file is zlib-compressed, base64-encoded without padding and wrapped in JSON with its MD5;
  // the body ends with a newline.
  const std::string body =
      DecodeReqJson(Base64Encode(ZlibCompress(data.value, kDefaultGzipLevel), /*pad=*/false), "php", md5) + "\n";
  http::Request req;
  req.method = "POST";
  req.url = ResolveReference(options_.base_url, fmt::format("v2/decode/php?filehash={}&t={}", md5, NowText()));
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  auto got = client_.Do(req);
  auto a = ReadAnswer<std::string>(got, ParseDecodeResp);
  if (a.err) return {{}, a.err};
  if (got.value.status != 200) return {{}, HttpReturnError(a.failure)};
  std::string text = a.ok;
  // Line breaks are removed before decoding, so a base64 answer wrapped over lines is accepted.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  auto packed = Base64Decode(text);
  if (!packed) return {{}, Error::New("DecodePHP: answer is not base64")};
  // Inflation stops at kDecodedMaxSize bytes of output.
  return ZlibInflate(*packed, kDecodedMaxSize);
}

Result<http::Response> Cloud::Dump(const std::string& type, bool compressed) {
  const std::string t = NowText();
  // The signature covers an empty body; type is added to the query after the hash, outside the
  // signature.
  const std::string hash = GenSignature(settings::kCloudDumpKey, mid_, t, kCloudUID, "");
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/v2/dump?mid={}&uid={}&t={}&hash={}&type={}", options_.base_url, mid_, kCloudUID, t, hash,
                        type);
  // Only the Accept-Encoding header depends on compressed. The raw response, status unchecked,
  // goes to the caller.
  if (compressed) req.headers = {{"Accept-Encoding", "gzip"}};
  return client_.Do(req);
}

// The cache name is not used; each call builds a new Cloud bound to this device's identifier.
std::shared_ptr<Cloud> NewCloudApi(const std::string& /*cache_name*/, const CloudOptions& options) {
  return std::make_shared<Cloud>(options, GetDeviceMID());
}

}  // namespace kx
