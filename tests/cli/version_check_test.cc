#include "cli/version_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cli/startup.h"
#include "fake_http_server.h"

namespace kx::cli {
namespace {

using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using std::chrono::milliseconds;

TEST(CheckNewVersion, ReadsTheVersionFromTheAnswer) {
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
    auto server = FakeHttpServer::Always(HttpReply::Text(200, c.body));
    auto got = CheckNewVersion(server->base_url() + "/v2/version", milliseconds(2000));
    ASSERT_TRUE(got.err.ok()) << c.body << ": " << got.err.Text();
    EXPECT_EQ(got.value, c.want) << c.body;
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v2/version") << "no query, no signature";
  }
}

TEST(CheckNewVersion, Errors) {
  auto not_found = FakeHttpServer::Always(HttpReply::Text(404, R"({"version": "9.9.9"})"));
  auto got = CheckNewVersion(not_found->base_url(), milliseconds(2000));
  EXPECT_TRUE(got.err == ErrInvalidResponseCode()) << got.err.Text();
  EXPECT_EQ(got.err.Text(), "Server InvalidResponse Code");

  auto other = FakeHttpServer::Always(HttpReply::Text(200, R"({"ver": "1.9.0"})"));
  got = CheckNewVersion(other->base_url(), milliseconds(2000));
  EXPECT_TRUE(got.err == ErrNoVersionText()) << got.err.Text();
  EXPECT_EQ(got.err.Text(), "not match version text");

  got = CheckNewVersion("http://127.0.0.1:1/v2/version", milliseconds(2000));
  EXPECT_FALSE(got.err.ok());
  EXPECT_FALSE(got.err == ErrInvalidResponseCode() || got.err == ErrNoVersionText());
}

TEST(CheckNewVersion, ASilentServiceIsBounded) {
  HttpReply silent;
  silent.mode = HttpReply::Mode::kNeverAnswer;
  auto server = FakeHttpServer::Always(silent);
  const auto start = std::chrono::steady_clock::now();
  auto got = CheckNewVersion(server->base_url(), milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.err.ok());
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(kVersionQueryTimeout, milliseconds(10000));
}

TEST(IsNewerVersion, ComparesNumbers) {
  struct Case {
    const char* latest;
    bool newer;
  } cases[] = {
      {"1.9.0", true},    {"1.8.3", false},   {"1.8.2", false}, {"1.8.4", true},
      {"2.0.0", true},    {"v2.0.0", false},  {"", false},      {"1.9.0\", \"notes\": \"x", true},
      {"1.10.0", true},   {"0.99.99", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewerVersion(c.latest, "1.8.3"), c.newer) << c.latest;
  EXPECT_TRUE(IsNewerVersion("1.10.0", "1.9.9")) << "numbers, not text";
}

}  // namespace
}  // namespace kx::cli
