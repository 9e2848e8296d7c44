// A fake cloud verdict service on 127.0.0.1 over HTTPS (with its own test
// authority). It checks what a real service relies on — gzip bodies, the
// signature of signed calls, the MD5 of uploads — records every call decoded,
// and answers scans through a verdict function.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace kx::testing {

struct CloudCall {
  std::string method;
  std::string path;                                        // e.g. "/v2/scan"
  std::vector<std::pair<std::string, std::string>> query;  // in order
  HttpHeaders headers;
  std::string body;           // decoded (gunzipped when sent compressed)
  bool gzip_ok = false;       // sent with "Content-Encoding: gzip" and a valid gzip body
  bool signature_ok = false;  // "hash" matches (signed calls) or is the upload's MD5 (/v2/deep)

  std::string Query(const std::string& name) const;
  std::string Header(std::string_view name) const;
};

class FakeCloud {
 public:
  // The result text for one request item of a scan ("b", "w", "n", "bn", ...);
  // nullopt leaves the item out of the answer.
  using Verdict = std::function<std::optional<std::string>(const nlohmann::json& item)>;

  explicit FakeCloud(Verdict verdict = nullptr);

  std::string base_url() const { return server_->base_url(); }
  const std::string& ca_file() const { return server_->ca_file(); }

  // The calls to `path` so far, in arrival order.
  std::vector<CloudCall> Calls(const std::string& path) const;

  // Scan calls answered 500 {"message":"busy"} before the service recovers.
  std::atomic<int> failing_scans{0};

 private:
  HttpReply Serve(const HttpRequest& req);

  Verdict verdict_;
  mutable std::mutex mu_;
  std::vector<CloudCall> calls_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace kx::testing
