/*
 * Tests CheckNewVersion, which GETs a version address over HTTPS and pulls the "version" text out
 * of the answer, and IsNewerVersion, which compares that text with the running version. Each test
 * starts a TLS fake server and trusts its authority only through SSL_CERT_FILE, which
 * TrustAuthority sets for its own lifetime. The tests cover how the text is extracted, which error
 * each failure gives, refusal of plain HTTP and the bound on a silent server.
 */
#include "cli/version_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "cli/startup.h"
#include "fake_http_server.h"

namespace kx::cli {
namespace {

using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using std::chrono::milliseconds;

// The version service is asked over HTTPS only; its test authority is
// trusted the way a machine trusts its own, through SSL_CERT_FILE, for the
// life of this object.
class TrustAuthority {
 public:
  // Any earlier value is saved so the destructor can put it back; the final 1 overwrites an
  // existing setting.
  explicit TrustAuthority(const std::string& ca_file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
  // Restores or unsets, so later tests see the environment as before.
  ~TrustAuthority() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  // Empty when SSL_CERT_FILE was unset, which tells unset apart from set-to-empty.
  std::optional<std::string> old_;
};

// Every request gets the same reply, over TLS.
std::unique_ptr<FakeHttpServer> Service(HttpReply reply) {
  return FakeHttpServer::Always(std::move(reply), FakeHttpServer::Tls::kOn);
}

TEST(CheckNewVersion, ReadsTheVersionFromTheAnswer) {
  // Extraction works per line and runs to the last quote on that line: single-line JSON with more
  // keys yields text such as 2.0.1","other, pretty-printed JSON yields just the value, and a tab
  // after the colon is allowed.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"version": "1.9.0"})", "1.9.0"},
      {R"({"version":"2.0.1","other":1})", "2.0.1\",\"other"},  // the capture runs to the line's last quote
      {R"({"version": "1.9.0", "notes": "x"})", "1.9.0\", \"notes\": \"x"},
      {"{\n  \"version\": \"1.9.0\",\n  \"notes\": \"x\"\n}\n", "1.9.0"},
      {"{\"version\":\t\"3.1.4\"}", "3.1.4"},
  };
  for (const auto& c : cases) {
    auto server = Service(HttpReply::Text(200, c.body));
    TrustAuthority trust(server->ca_file());
    auto got = CheckNewVersion(server->base_url() + "/v2/version", milliseconds(2000));
    ASSERT_TRUE(got.err.ok()) << c.body << ": " << got.err.Text();
    EXPECT_EQ(got.value, c.want) << c.body;
    auto reqs = server->requests();
    // Exactly one plain GET of the given path, with no query added.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v2/version") << "no query, no signature";
  }
}

TEST(CheckNewVersion, Errors) {
  {
    // A 404 fails with ErrInvalidResponseCode even though its body holds a version, so the status
    // is checked before the body is read.
    auto not_found = Service(HttpReply::Text(404, R"({"version": "9.9.9"})"));
    TrustAuthority trust(not_found->ca_file());
    auto got = CheckNewVersion(not_found->base_url(), milliseconds(2000));
    EXPECT_TRUE(got.err == ErrInvalidResponseCode()) << got.err.Text();
    EXPECT_EQ(got.err.Text(), "Server InvalidResponse Code");
  }
  {
    // A 200 without a "version" key fails with ErrNoVersionText.
    auto other = Service(HttpReply::Text(200, R"({"ver": "1.9.0"})"));
    TrustAuthority trust(other->ca_file());
    auto got = CheckNewVersion(other->base_url(), milliseconds(2000));
    EXPECT_TRUE(got.err == ErrNoVersionText()) << got.err.Text();
    EXPECT_EQ(got.err.Text(), "not match version text");
  }

  // A refused connection is a transport error, distinct from both answer errors.
  auto got = CheckNewVersion("https://127.0.0.1:1/v2/version", milliseconds(2000));
  EXPECT_FALSE(got.err.ok());
  EXPECT_FALSE(got.err == ErrInvalidResponseCode() || got.err == ErrNoVersionText());
}

// A version address that is not HTTPS is never asked: the device's request
// would cross the network in clear.
TEST(CheckNewVersion, PlainAddressIsNeverAsked) {
  auto plain = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "9.9.9"})"));
  auto got = CheckNewVersion(plain->base_url() + "/v2/version", milliseconds(2000));
  EXPECT_FALSE(got.err.ok());
  EXPECT_NE(got.err.Text().find("not an HTTPS address"), std::string::npos) << got.err.Text();
  // No request reached the plain server, so the scheme is checked before any connection.
  EXPECT_EQ(plain->request_count(), 0u);
}

TEST(CheckNewVersion, ASilentServiceIsBounded) {
  HttpReply silent;
  silent.mode = HttpReply::Mode::kNeverAnswer;
  auto server = Service(silent);
  TrustAuthority trust(server->ca_file());
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms limit must end the wait well under 2 s; the default limit, kVersionQueryTimeout, is
  // 10 s.
  auto got = CheckNewVersion(server->base_url(), milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.err.ok());
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(kVersionQueryTimeout, milliseconds(10000));
}

// Compared part by part as numbers (1.10.0 beats 1.9.9). A leading "v" or empty text is never
// newer; text after the numbers, as extraction can return, still counts.
TEST(IsNewerVersion, ComparesNumbers) {
  struct Case {
    const char* latest;
    bool newer;
  } cases[] = {
      {"1.9.0", true},  {"1.8.3", false},   {"1.8.2", false}, {"1.8.4", true},
      {"2.0.0", true},  {"v2.0.0", false},  {"", false},      {"1.9.0\", \"notes\": \"x", true},
      {"1.10.0", true}, {"0.99.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewerVersion(c.latest, "1.8.3"), c.newer) << c.latest;
  EXPECT_TRUE(IsNewerVersion("1.10.0", "1.9.9")) << "numbers, not text";
}

}  // namespace
}  // namespace kx::cli
