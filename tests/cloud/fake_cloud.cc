/*
 * Serves as FakeCloud's request handler. Each request is decoded: the query is split in order, and
 * the body is gunzipped when marked gzip. It is then checked against the signature rule for its
 * path, recorded under the mutex, and answered by path. Scan calls are answered item by item
 * through the verdict function, or by echoing each item's own "result" when no function is set.
 * failing_scans makes scan calls return 500 "busy" until it runs down. Calls() copies out the
 * recorded calls for one path.
 */
#include "fake_cloud.h"

#include <strings.h>

#include "cloud/cloud_client.h"
#include "kx/build_settings.h"
#include "util/gzip/gzip.h"
#include "util/md5.h"

namespace kx::testing {
namespace {

// Splits on '&' and then on the first '=', keeping order and duplicates; a part without '=' gets
// an empty value. "a=1&" gives ("a","1") and ("",""), because at reaches q.size() and the loop
// still takes the empty tail. An empty query gives no pairs.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at <= q.size() && !q.empty()) {
    size_t end = q.find('&', at);
    std::string part = q.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Each signed path has its own key from the build settings. Other paths get null: /v2/deep is
// checked by MD5 instead, and /v2/version is not checked.
const char* KeyOf(const std::string& path) {
  if (path == "/v2/scan") return settings::kCloudScanKey;
  if (path == "/v2/heartbeat") return settings::kCloudEventKey;
  if (path == "/v2/bwlist") return settings::kCloudListKey;
  return nullptr;
}

HttpReply Json(int status, const nlohmann::json& j) { return HttpReply::Text(status, j.dump()); }

}  // namespace

std::string CloudCall::Query(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

// Compares lengths first so strncasecmp cannot match a prefix; the first matching header wins, and
// a missing one gives an empty string.
std::string CloudCall::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  }
  return {};
}

// server_ is declared after verdict_, mu_ and calls_, so it is built after, and destroyed before,
// everything Serve uses through this.
FakeCloud::FakeCloud(Verdict verdict)
    : verdict_(std::move(verdict)),
      server_(std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Serve(r); },
                                               FakeHttpServer::Tls::kOn)) {}

std::vector<CloudCall> FakeCloud::Calls(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CloudCall> out;
  for (const auto& c : calls_) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

HttpReply FakeCloud::Serve(const HttpRequest& req) {
  CloudCall call;
  call.method = req.method;
  call.path = req.path;
  call.query = SplitQuery(req.query);
  call.headers = req.headers;
  call.body = req.body;
  // gzip_ok stays false when the header is absent; a body that fails to gunzip is kept raw, so its
  // signature check fails.
  if (req.Header("Content-Encoding") == "gzip") {
    auto plain = Gunzip(req.body);
    call.gzip_ok = !plain.err;
    if (call.gzip_ok) call.body = plain.value;
  }
  if (const char* key = KeyOf(req.path)) {
    // The signature is computed over the decoded body, with the mid, t and uid query values.
    call.signature_ok = call.Query("hash") ==
                        GenSignature(key, call.Query("mid"), call.Query("t"), call.Query("uid"), call.body);
  } else if (req.path == "/v2/deep") {
    call.signature_ok = call.Query("hash") == Md5Hex(call.body);
  }
  {
    // Recorded before answering, so scan calls answered 500 still show in Calls().
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
  }

  if (req.path == "/v2/version") return Json(200, {{"app", "2.0.0"}});
  if (req.path == "/v2/heartbeat" || req.path == "/v2/deep") return Json(200, {{"status", 0}, {"message", "ok"}});
  if (req.path == "/v2/bwlist") {
    // Parsing with exceptions off turns a bad body into a discarded value, and every asked MD5 is
    // echoed back under "n".
    nlohmann::json asked = nlohmann::json::parse(call.body, nullptr, false);
    return Json(200,
                {{"n", asked.is_object() ? asked.value("md5s", nlohmann::json::array()) : nlohmann::json::array()}});
  }
  if (req.path == "/v2/scan") {
    if (failing_scans.load() > 0) {
      // Each failing answer uses up one; with 100 set, every scan in a test fails.
      failing_scans.fetch_sub(1);
      return Json(500, {{"status", 1}, {"message", "busy"}});
    }
    nlohmann::json items = nlohmann::json::parse(call.body, nullptr, false);
    nlohmann::json answer = nlohmann::json::array();
    if (items.is_array()) {
      for (const auto& it : items) {
        // A nullopt from the verdict function leaves the item out; the index, md5 and rule are
        // copied from the request item.
        std::optional<std::string> v = verdict_ ? verdict_(it) : std::optional<std::string>(it.value("result", ""));
        if (!v) continue;
        answer.push_back({{"index", it.value("index", -1)},
                          {"md5", it.value("md5", "")},
                          {"result", *v},
                          {"catagory", "webshell"},
                          {"lang", "php"},
                          {"rule", it.value("rule", "")}});
      }
    }
    return Json(200, answer);
  }
  return Json(404, {{"status", 404}, {"message", "no such path"}});
}

}  // namespace kx::testing
