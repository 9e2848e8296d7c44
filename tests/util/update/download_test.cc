// The update downloader and FromUrl against a fake server on 127.0.0.1.
#include "util/update/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_http_server.h"
#include "util/gzip/gzip.h"
#include "util/update/replacer.h"

namespace {

namespace fs = std::filesystem;
using kx::BoundedQueue;
using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using kx::update::Download;
using kx::update::MemoryTarget;

struct Fetched {
  kx::Error err;
  std::string bytes;
  std::vector<int> ticks;
  bool progress_closed = false;
};

// Preloads the target with `held`, so Download sees those bytes as already fetched. The progress
// queue is drained only after Get returns, so its capacity of 1000 must hold every tick of one
// download.
Fetched Fetch(const FakeHttpServer& server, const std::string& held = "") {
  MemoryTarget target;
  (void)target.Write(held);
  BoundedQueue<int> progress(1000);
  Download d;
  d.Target = &target;
  d.Progress = &progress;
  d.Url = server.base_url() + "/kx/1.9.0/linux-amd64.gz";
  Fetched f;
  f.err = d.Get();
  f.bytes = target.Bytes();
  // Closed is read before draining. Every case of the table test expects Get to close the queue,
  // on success and on error alike.
  f.progress_closed = progress.Closed();
  while (auto t = progress.TryReceive()) f.ticks.push_back(*t);
  return f;
}

// Each case gets a fresh server that gives the same reply every time. A 206 is taken like a 200,
// and a gzip Content-Encoding is unpacked. A body that claims gzip but isn't fails with an error
// starting "gzip:". A 404 yields the status text.
TEST(DownloadTest, AnswersAndTheirBytes) {
  HttpReply gz = HttpReply::Text(200, kx::Gzip("unpacked body"));
  gz.headers.push_back({"Content-Encoding", "gzip"});
  HttpReply bad_gz = HttpReply::Text(200, "not gzip at all");
  bad_gz.headers.push_back({"Content-Encoding", "gzip"});
  struct Case {
    const char* name;
    HttpReply reply;
    std::string bytes;
    std::string err;  // prefix of the error; empty for success
  } cases[] = {
      {"plain 200", HttpReply::Text(200, "plain body"), "plain body", ""},
      {"206 like 200", HttpReply::Text(206, "partial"), "partial", ""},
      {"gzip encoded", gz, "unpacked body", ""},
      {"bad gzip", bad_gz, "", "gzip:"},
      {"404", HttpReply::Text(404, "gone"), "", "Non 2XX response when downloading update: 404 Not Found"},
  };
  for (const Case& c : cases) {
    auto server = FakeHttpServer::Always(c.reply);
    Fetched f = Fetch(*server);
    EXPECT_TRUE(f.progress_closed) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(f.err.ok()) << c.name << ": " << f.err.Text();
      EXPECT_EQ(f.bytes, c.bytes) << c.name;
    } else {
      // Only the prefix is compared, because what follows it comes from the decoder or the server.
      EXPECT_EQ(f.err.Text().substr(0, c.err.size()), c.err) << c.name << ": " << f.err.Text();
    }
    // Exactly one request per download, always offering gzip, and with no Range header because
    // nothing was held.
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].Header("Accept-Encoding"), "gzip") << c.name;
    EXPECT_EQ(server->requests()[0].Header("Range"), "") << c.name;
  }
}

// The target already holds "first", 5 bytes, so the request asks for "bytes=5-" and the 206 body
// is appended after them, giving "firstrest".
TEST(DownloadTest, ResumesAfterTheBytesHeld) {
  auto server = FakeHttpServer::Always(HttpReply::Text(206, "rest"));
  Fetched f = Fetch(*server, "first");
  ASSERT_TRUE(f.err.ok()) << f.err.Text();
  EXPECT_EQ(f.bytes, "firstrest");
  EXPECT_EQ(server->requests()[0].Header("Range"), "bytes=5-");
}

TEST(DownloadTest, ProgressTicksOncePerPercent) {
  auto server = FakeHttpServer::Always(HttpReply::Text(200, std::string(1000, 'x')));
  Fetched f = Fetch(*server);
  ASSERT_TRUE(f.err.ok()) << f.err.Text();
  // Pieces of 1000/100 + 1 = 11 bytes: 91 pieces, ticks 2 to 92.
  ASSERT_EQ(f.ticks.size(), 91u);
  // The first tick is 2 and each later tick is one higher, one per piece.
  for (size_t i = 0; i < f.ticks.size(); ++i) EXPECT_EQ(f.ticks[i], static_cast<int>(i) + 2);

  // Ticks nobody takes are dropped, never waited for.
  MemoryTarget target;
  // Nothing receives from this queue of capacity 2 while MeteredCopy runs. It ends full at exactly
  // 2, and the copy still completes with all 500 bytes.
  BoundedQueue<int> small(2);
  ASSERT_TRUE(kx::update::MeteredCopy(std::string(500, 'y'), 500, small, target).ok());
  EXPECT_EQ(target.Bytes(), std::string(500, 'y'));
  EXPECT_EQ(small.Size(), 2u);
}

// The server speaks TLS with its own CA. Without that CA FromUrl fails and the target keeps "old
// image". Once ClientOptions.ca_file names the CA, the same URL replaces it. The folder name
// carries the pid so concurrent runs don't share it.
TEST(DownloadTest, FromUrlVerifiesTheServerCertificate) {
  const fs::path dir = fs::temp_directory_path() / ("kx-fromurl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "tool";
  std::ofstream(target) << "old image";
  auto server = FakeHttpServer::Always(HttpReply::Text(200, "new image"), FakeHttpServer::Tls::kOn);

  kx::update::Update untrusted;
  untrusted.Target(target.string());
  EXPECT_FALSE(untrusted.FromUrl(server->base_url() + "/image").err.ok());
  std::ostringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "old image");

  kx::http::ClientOptions trusting;
  trusting.ca_file = server->ca_file();
  kx::update::Update trusted;
  trusted.Target(target.string()).HTTPClient(trusting);
  auto got = trusted.FromUrl(server->base_url() + "/image");
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  std::ostringstream now;
  now << std::ifstream(target).rdbuf();
  EXPECT_EQ(now.str(), "new image");
  fs::remove_all(dir);
}

}  // namespace
