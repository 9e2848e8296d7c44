// A small HTTP(S) client over libcurl, shared by every part of kx that talks to
// a remote service (country lookup, version check, cloud verdicts, updater).
//
// Contract:
//  - TLS certificates and host names are always verified; there is no switch
//    to turn that off. A CA file may be named to trust an extra authority
//    (tests use it for their own certificate authority).
//  - Every request is bounded: `timeout` covers the whole exchange (name
//    lookup, connect, sending, and reading the whole body); `connect_timeout`
//    bounds the connection alone. A zero duration means "no bound" and is
//    only accepted for `connect_timeout`.
//  - Only http:// and https:// URLs are fetched, redirects included. With
//    `https_only` a plain http:// URL is refused before any connection is
//    made, and a redirect may lead to https:// only, so nothing a caller
//    sends or receives ever crosses the network in clear text.
//  - Bodies larger than `max_body_bytes` fail the request instead of filling
//    memory.
//  - A transport failure is an Error; any HTTP status, 4xx and 5xx included,
//    is a successful exchange whose status the caller looks at.
//
// A Client holds only its options: it is cheap to copy and safe to use from
// several threads at once (each call uses its own libcurl handle).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx::http {

// Header lines in the order given; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Prefix for relative request paths (see ResolveURL). May be empty when
  // every request names a whole URL.
  std::string base_url;
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};
  // Certificate authorities (PEM file) to trust instead of the system's;
  // empty: the file named by SSL_CERT_FILE when set, else the system's.
  std::string ca_file;
  bool follow_redirects = true;
  size_t max_body_bytes = 64u << 20;
  // Sent as User-Agent unless the request sets its own.
  std::string user_agent = "kx";
  // Refuse every URL that is not https://, redirects included.
  bool https_only = false;
};

struct Request {
  std::string method = "GET";
  // A path resolved against the base URL, or a whole http(s) URL.
  std::string url;
  Headers headers;
  std::string body;
  // When given, the request is abandoned (with an error) once it is done.
  const Context* context = nullptr;
};

struct Response {
  long status = 0;
  // Status code and reason, as "404 Not Found"; the reason comes from the
  // server, or from the standard table when the server sent none (HTTP/2).
  std::string status_text;
  // Header fields of the final response (after redirects), in order.
  Headers headers;
  std::string body;
  // The URL that answered, after redirects.
  std::string effective_url;

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Runs one exchange. The error names the method and URL and the transport
  // failure (refused, time-out, certificate, body too large, cancelled ...).
  Result<Response> Do(const Request& request) const;

  Result<Response> Get(std::string_view path, Headers headers = {}) const;
  Result<Response> Post(std::string_view path, std::string body, Headers headers = {}) const;

  // A whole URL is returned unchanged. Otherwise the path is appended to the
  // base URL with exactly one "/" between them ("https://h/v2" + "scan" and
  // "https://h/v2/" + "/scan" both give "https://h/v2/scan"); an empty path
  // gives the base URL itself.
  std::string ResolveURL(std::string_view path) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// True when `url` names the https scheme (in any letter case).
bool IsHttpsURL(std::string_view url);

// Escapes text as a URL query component: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);

// Appends "name=value" pairs (both escaped with QueryEscape) to a URL, with
// "?" or "&" as fits.
std::string AddQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);

// Standard reason phrase of an HTTP status ("Not Found" for 404); empty for
// codes without one.
std::string_view StatusReason(long status);

}  // namespace kx::http
