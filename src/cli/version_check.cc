/*
 * Queries the version service over HTTPS with a bounded body and returns the first capture group
 * of VersionPattern's first match. IsNewerVersion compares two version texts through
 * NewVersionInt.
 */
#include "cli/version_check.h"

#include <regex>

#include "cli/startup.h"
#include "util/http/http_client.h"
#include "util/version.h"

namespace kx::cli {
namespace {

// An answer is a short JSON record; anything much larger is not one.
constexpr size_t kMaxAnswerBytes = 1u << 20;

}  // namespace

const Error& ErrInvalidResponseCode() {
  static const Error e = Error::New("Server InvalidResponse Code");
  return e;
}

const Error& ErrNoVersionText() {
  static const Error e = Error::New("not match version text");
  return e;
}

Result<std::string> CheckNewVersion() { return CheckNewVersion(App().version_url, kVersionQueryTimeout); }

Result<std::string> CheckNewVersion(const std::string& url, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  // The connect bound is lowered to the whole bound when larger, never raised.
  if (options.connect_timeout > timeout) options.connect_timeout = timeout;
  options.max_body_bytes = kMaxAnswerBytes;
  options.https_only = true;
  http::Client client(options);

  auto answer = client.Get(url);
  if (answer.err) return {"", answer.err};
  if (answer.value.status != 200) return {"", ErrInvalidResponseCode()};

  const std::string& body = answer.value.body;
  std::smatch m;
  // regex_search accepts a match anywhere in the body, so text around the version is allowed.
  if (!std::regex_search(body, m, VersionPattern())) return {"", ErrNoVersionText()};
  return {m[1].str(), Error()};
}

bool IsNewerVersion(const std::string& latest, const std::string& current) {
  // Both texts are read by NewVersionInt with " " as its second argument, and the two results are
  // compared by GreatThan.
  return NewVersionInt(latest, " ").GreatThan(NewVersionInt(current, " "));
}

}  // namespace kx::cli
