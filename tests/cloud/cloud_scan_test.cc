// Scans through the cloud verdict service, end to end: the kx executable
// scans a generated web tree while a fake HTTPS service on 127.0.0.1 (trusted
// through SSL_CERT_FILE) judges it, and when no service answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_cloud.h"
#include "kx_layout.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::CloudCall;
using kx::testing::Env;
using kx::testing::FakeCloud;
using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using kx::testing::KxLayout;
using kx::testing::Outcome;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kNoCloud[] = "[*] cloud service is not valid, check you network, result will show confirmed webshell only!";

class CloudScan : public ::testing::Test {
 protected:
  Outcome Kx(const std::string& cloud_url, const std::string& ca_file = "",
             std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    Env env = KxLayout::OfflineEnv();
    env["KX_CLOUD_DOMAIN"] = cloud_url;
    if (!ca_file.empty()) env["SSL_CERT_FILE"] = ca_file;
    return kx::testing::RunProgram(layout_.exe(), {"scan", Www()}, env, (dir_ / "work").string(), limit);
  }

  // `n` distinct shells (one MD5 each) and a clean script.
  void MakeShells(int n) {
    for (int i = 0; i < n; ++i) {
      std::ofstream(dir_ / "www" / ("s" + std::to_string(i) + ".php"))
          << "<?php @eval($_POST['cmd']); /* " << i << " */ ?>\n";
    }
    std::ofstream(dir_ / "www" / "index.php") << "<?php\necho 'hello ' . htmlspecialchars('world');\n";
  }
  std::string Www(const std::string& rel = "") const { return (dir_ / "www" / rel).lexically_normal().string(); }

  KxLayout layout_{KX_BINARY, "kx-cloudscan"};
  const fs::path& dir_ = layout_.dir();
};

TEST_F(CloudScan, VerdictsComeFromTheServiceInBatches) {
  MakeShells(513);
  const std::string white = Www("s0.php"), unknown = Www("s1.php");
  FakeCloud cloud([&](const nlohmann::json& item) -> std::optional<std::string> {
    const std::string name = item.value("name", "");
    if (name == white) return "w";
    if (name == unknown) return "n";
    return "b";
  });
  Outcome r = Kx(cloud.base_url(), cloud.ca_file());
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // 513 flagged files: a full batch of 512, then one.
  auto scans = cloud.Calls("/v2/scan");
  ASSERT_EQ(scans.size(), 2u) << r.err;
  size_t sent = 0;
  for (const CloudCall& c : scans) {
    EXPECT_TRUE(c.gzip_ok);
    EXPECT_TRUE(c.signature_ok);
    sent += nlohmann::json::parse(c.body).size();
  }
  EXPECT_EQ(nlohmann::json::parse(scans[0].body).size(), 512u);
  EXPECT_EQ(sent, 513u);

  // The unknown file is uploaded for a deep check, with its own bytes.
  auto deep = cloud.Calls("/v2/deep");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_TRUE(deep[0].gzip_ok && deep[0].signature_ok);
  EXPECT_EQ(deep[0].body, "<?php @eval($_POST['cmd']); /* 1 */ ?>\n");

  // The summary event carries the cloud's effect on the counters.
  auto beats = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_TRUE(beats[0].gzip_ok && beats[0].signature_ok);
  auto event = nlohmann::json::parse(beats[0].body);
  EXPECT_EQ(event["event"], "scan_result");
  EXPECT_EQ(event["version"].get<std::string>().rfind("1.8.3 kx#linux-amd64.", 0), 0u);
  auto rpt = nlohmann::json::parse(event["data"].get<std::string>());
  EXPECT_TRUE(rpt["cloud_valid"].get<bool>());
  EXPECT_EQ(rpt["jw_count"], 1);
  EXPECT_EQ(rpt["m_count"], 513);
  EXPECT_EQ(rpt["b_count"].get<int>() + rpt["s_count"].get<int>(), 512);
  EXPECT_EQ(rpt["w_count"], 2) << "the file the service cleared and the clean script";

  // With the service valid the report is complete and no offline notice shows.
  EXPECT_EQ(Count(r.out, kNoCloud), 0u) << r.out;
  EXPECT_EQ(Count(r.err, "cloud invalid"), 0u) << r.err;
  const std::string csv = kx::testing::ReadFile((dir_ / "app" / "result.csv").string());
  EXPECT_EQ(Count(csv, ".php\n"), 512u);
  EXPECT_EQ(Count(csv, white), 0u);
}

TEST_F(CloudScan, FailingBatchesKeepTheLocalVerdicts) {
  MakeShells(513);
  FakeCloud cloud;
  cloud.failing_scans = 100;
  Outcome r = Kx(cloud.base_url(), cloud.ca_file());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cloud.Calls("/v2/scan").size(), 2u);
  EXPECT_EQ(Count(r.err, "cloud scan error: busy"), 1u) << "logged once, not per batch:\n" << r.err;
  auto beats = cloud.Calls("/v2/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  auto rpt = nlohmann::json::parse(nlohmann::json::parse(beats[0].body)["data"].get<std::string>());
  EXPECT_EQ(rpt["b_count"].get<int>() + rpt["s_count"].get<int>(), 513);
  EXPECT_EQ(rpt["m_count"], 0);
  const std::string csv = kx::testing::ReadFile((dir_ / "app" / "result.csv").string());
  EXPECT_EQ(Count(csv, ".php\n"), 513u);
}

TEST_F(CloudScan, WithoutAServiceTheScanJudgesLocallyAndSaysSoOnce) {
  MakeShells(3);
  // Silent to the cloud's own calls (they name the device); the version
  // check before them is answered at once, so the wait measured is the
  // cloud client's alone.
  FakeHttpServer silent_server(
      [](const kx::testing::HttpRequest& req) {
        HttpReply r = HttpReply::Text(404, "");
        if (req.query.find("mid=") != std::string::npos) r.mode = HttpReply::Mode::kNeverAnswer;
        return r;
      },
      FakeHttpServer::Tls::kOn);
  FakeHttpServer* silent = &silent_server;
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
    std::chrono::seconds within;
  } cases[] = {
      {"nothing listening", "https://127.0.0.1:1", "", std::chrono::seconds(5)},
      // The version query gives up after its 10 s.
      {"a service that never answers", silent->base_url(), silent->ca_file(), std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    Outcome r = Kx(c.url, c.ca, std::chrono::milliseconds(40000));
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_LT(r.took, c.within) << c.what;
    EXPECT_EQ(Count(r.err, "[webshell.cloud.NewCloudJudger] get cloud status error "), 1u) << c.what << r.err;
    EXPECT_EQ(Count(r.err, "cloud invalid error: cloud invalid"), 1u) << c.what << r.err;
    EXPECT_EQ(Count(r.out, kNoCloud), 1u) << c.what << r.out;
    EXPECT_EQ(Count(r.err, "cloud scan error"), 0u) << c.what;
    // Local verdicts: the shells are in the database's report.
    const std::string csv = kx::testing::ReadFile((dir_ / "app" / "result.csv").string());
    EXPECT_GE(Count(csv, ".php\n"), 1u) << c.what;
  }
}

}  // namespace
