#include "util/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kx::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasScheme(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos || pos == 0) return false;
  for (size_t i = 0; i < pos; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Host part of a URL, without user info, port or brackets.
std::string HostOf(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  std::string_view rest = url.substr(pos + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || EqualFold(host, "localhost");
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

struct Exchange {
  Response response;
  size_t max_body = 0;
  bool body_too_large = false;
  const Context* context = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->response.body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new response (redirect, 100 Continue).
    ex->response.headers.clear();
    ex->response.status_text.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) ex->response.status_text = Trim(line.substr(sp + 1));
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return (ex->context != nullptr && ex->context->Done()) ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  // The trust store named the way OpenSSL tools name it, so that a machine
  // (or a test) with its own authority can point kx at it.
  if (options_.ca_file.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) options_.ca_file = env;
  }
}

std::string Client::ResolveURL(std::string_view path) const {
  if (HasScheme(path)) return std::string(path);
  std::string url = options_.base_url;
  if (path.empty()) return url;
  if (url.empty()) return std::string(path);
  bool base_slash = url.back() == '/';
  bool path_slash = path.front() == '/';
  if (base_slash && path_slash) {
    url.append(path.substr(1));
  } else if (!base_slash && !path_slash) {
    url.push_back('/');
    url.append(path);
  } else {
    url.append(path);
  }
  return url;
}

Result<Response> Client::Get(std::string_view path, Headers headers) const {
  Request req;
  req.method = "GET";
  req.url = std::string(path);
  req.headers = std::move(headers);
  return Do(req);
}

Result<Response> Client::Post(std::string_view path, std::string body, Headers headers) const {
  Request req;
  req.method = "POST";
  req.url = std::string(path);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return Do(req);
}

Result<Response> Client::Do(const Request& request) const {
  const std::string url = ResolveURL(request.url);
  auto fail = [&](std::string_view why) { return Result<Response>{{}, Errorf("{} {}: {}", request.method, url, why)}; };

  if (!HasScheme(url)) return fail("not a whole URL");
  std::string scheme = url.substr(0, url.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme \"" + scheme + "\"");
  if (options_.https_only && scheme != "https") return fail("not an HTTPS address, nothing sent");

  if (request.context != nullptr && request.context->Done()) return fail("cancelled");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create a transfer handle");
  CURL* h = easy.get();

  Exchange ex;
  ex.max_body = options_.max_body_bytes;
  ex.context = request.context;

  // The whole-exchange bound; a context deadline that comes sooner wins.
  auto timeout = options_.timeout;
  if (request.context != nullptr) {
    if (auto left = request.context->Remaining()) {
      auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      if (left_ms < std::chrono::milliseconds(1)) left_ms = std::chrono::milliseconds(1);
      if (timeout.count() <= 0 || left_ms < timeout) timeout = left_ms;
    }
  }
  if (timeout.count() <= 0) return fail("a request needs a time-out");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  // Loopback services are never reached through a proxy.
  if (IsLoopbackHost(HostOf(url))) curl_easy_setopt(h, CURLOPT_PROXY, "");

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (request.context != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool has_agent = false;
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualFold(name, "User-Agent")) has_agent = true;
    if (EqualFold(name, "Content-Type")) has_type = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  }
  // A body sent without a type is sent without one, not as a form.
  if (!has_type && request.method != "GET" && request.method != "HEAD") {
    header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
  }
  // Send bodies at once instead of waiting for a "100 Continue".
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  if (!header_list) return fail("cannot build the header list");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (!has_agent && !options_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (ex.body_too_large) {
      return fail("response body larger than " + std::to_string(ex.max_body) + " bytes");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail("cancelled");
    std::string why = curl_easy_strerror(code);
    if (errbuf[0] != '\0') why += std::string(": ") + errbuf;
    return fail(why);
  }

  Response& resp = ex.response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    resp.effective_url = effective;
  }
  // Keep "404 Not Found"; fill in the reason when the server sent only a code.
  std::string code_text = std::to_string(resp.status);
  if (resp.status_text.size() <= code_text.size()) {
    resp.status_text = code_text;
    auto reason = StatusReason(resp.status);
    if (!reason.empty()) resp.status_text += " " + std::string(reason);
  }
  return {std::move(resp), {}};
}

bool IsHttpsURL(std::string_view url) { return url.size() >= 8 && EqualFold(url.substr(0, 8), "https://"); }

std::string QueryEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AddQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(url);
  if (params.empty()) return out;
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  if (!out.empty() && (out.back() == '?' || out.back() == '&')) sep = '\0';
  for (const auto& [name, value] : params) {
    if (sep != '\0') out.push_back(sep);
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
    sep = '&';
  }
  return out;
}

std::string_view StatusReason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace kx::http
