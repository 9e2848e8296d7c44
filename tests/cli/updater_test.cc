// The self-updater with a scripted requester: which URLs it asks for, how it
// falls back from the patch to the full image, what it logs, and the
// check-time file.
#include "cli/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../util/bsdiff/bsdiff_test_support.h"
#include "base/base64.h"
#include "base/log.h"
#include "fake_http_server.h"
#include "files.h"
#include "run_program.h"
#include "util/gzip/gzip.h"

namespace {

namespace fs = std::filesystem;
using kx::cli::Updater;
using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using kx::testing::ReadFile;
using std::chrono::hours;
using std::chrono::system_clock;

// Answers from a table; every other URL is a 404.
class ScriptedRequester : public kx::cli::Requester {
 public:
  // URL-to-body table; a URL missing from it fails with the same "bad http status from URL: 404
  // Not Found" text that HTTPRequester gives, which the updater's log lines then quote.
  std::map<std::string, std::string> answers;
  // Every URL fetched, in call order, so a test can check both which requests were made and that
  // the full image is asked only after the patch.
  std::vector<std::string> asked;

  // The time-out is ignored. The URL is recorded before the lookup, so a URL that gets a 404 still
  // shows up in asked.
  kx::Result<std::string> Fetch(const std::string& url, std::chrono::milliseconds) override {
    asked.push_back(url);
    auto it = answers.find(url);
    if (it == answers.end()) return {{}, kx::Errorf("bad http status from {}: 404 Not Found", url)};
    return {it->second, {}};
  }
};

// JSON served at the info URL: the version plus the base64 of the image's checksum, which the
// updater compares with the bytes it would install; "notes" is an extra key it must tolerate.
std::string Description(const std::string& version, const std::string& image) {
  return R"({"version": ")" + version + R"(", "SHA256": ")" + kx::Base64Encode(kx::update::ChecksumForBytes(image)) +
         R"(", "notes": "ignored"})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid plus test name keeps concurrent runs and separate tests apart; remove_all first clears
    // anything left by an earlier crashed run.
    dir_ = fs::temp_directory_path() / ("kx-updater-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "kx";
    std::ofstream(exe_) << "old build";
    requester_ = std::make_shared<ScriptedRequester>();
    u_.CurrentVersion = "1.8.3";
    // The expected URLs below are built from this base, CmdName and the linux-amd64 platform; for
    // example, the info URL is base + "kx/linux-amd64.json".
    u_.ApiURL = u_.BinURL = u_.DiffURL = "https://up/";
    u_.CmdName = "kx";
    // Relative Dir; CheckTimeFile finds the check-time file at dir_/update/cktime, beside the fake
    // executable.
    u_.Dir = "update/";
    // ForceCheck makes a run check regardless of the stored next-check time; CheckTimeFile turns
    // it off to test that time.
    u_.ForceCheck = true;
    u_.requester = requester_;
    u_.Executable = {exe_.string(), {}};
    // Installs land in the fake executable, so ReadFile(exe_) reading "new build" or "old build"
    // shows whether one happened.
    u_.Installer.Target(exe_.string());
    // Log lines go into log_ for the ordered checks; TearDown detaches the capture before log_ is
    // destroyed.
    kx::SetLogCapture(&log_);
  }
  void TearDown() override {
    kx::SetLogCapture(nullptr);
    fs::remove_all(dir_);
  }

  fs::path dir_, exe_;
  std::shared_ptr<ScriptedRequester> requester_;
  Updater u_;
  std::string log_;
};

// The patch URL is keyed by from- and to-version (1.8.3 to 1.9.0); the full image is keyed by the
// target version alone and is served gzipped.
const char kInfoURL[] = "https://up/kx/linux-amd64.json";
const char kPatchURL[] = "https://up/kx/1.8.3/1.9.0/linux-amd64";
const char kBinURL[] = "https://up/kx/1.9.0/linux-amd64.gz";

kx::testing::PatchParts PatchTo(const std::string& text) {
  kx::testing::PatchParts p;
  // One bsdiff control triple: no bytes diffed from the old file, all of text taken from the extra
  // block, no seek. Applying it to any old file therefore yields exactly text.
  p.triples = {{0, static_cast<int64_t>(text.size()), 0}};
  p.extra = text;
  p.new_size = static_cast<int64_t>(text.size());
  return p;
}

// The patch is tried first; the full image is fetched only when the patch is missing or yields
// bytes whose hash differs from the description's. Each row gives the answers, whether an install
// happens, log fragments in order, and the exact URLs asked.
TEST_F(UpdaterTest, PatchFirstThenFullImage) {
  struct Case {
    const char* name;
    std::string patch;  // empty: 404
    std::string image;  // empty: 404
    bool installed;
    std::vector<std::string> logs;  // in order
    std::vector<std::string> asked;
  } cases[] = {
      {"patch", kx::testing::MakePatch(PatchTo("new build")), "", true, {}, {kInfoURL, kPatchURL}},
      {"no patch",
       "",
       "new build",
       true,
       {"update: patching binary, bad http status from "},
       {kInfoURL, kPatchURL, kBinURL}},
      {"patch to other bytes",
       kx::testing::MakePatch(PatchTo("other")),
       "new build",
       true,
       {"update: hash mismatch from patched binary"},
       {kInfoURL, kPatchURL, kBinURL}},
      {"both missing",
       "",
       "",
       false,
       {"update: patching binary, bad http status from ", "update: fetching full binary, bad http status from "},
       {kInfoURL, kPatchURL, kBinURL}},
      {"both wrong",
       kx::testing::MakePatch(PatchTo("other")),
       "other",
       false,
       {"update: hash mismatch from patched binary", "update: hash mismatch from full binary"},
       {kInfoURL, kPatchURL, kBinURL}},
  };
  for (const Case& c : cases) {
    // Each case restarts from "old build", an empty log and the same info answer, since an earlier
    // case may have installed.
    std::ofstream(exe_, std::ios::trunc) << "old build";
    log_.clear();
    requester_->asked.clear();
    requester_->answers = {{kInfoURL, Description("1.9.0", "new build")}};
    if (!c.patch.empty()) requester_->answers[kPatchURL] = c.patch;
    // The full image is served gzipped; the updater must inflate it before checking the hash
    // against "new build".
    if (!c.image.empty()) requester_->answers[kBinURL] = kx::Gzip(c.image);

    const kx::Error err = u_.BackgroundRun();
    EXPECT_EQ(err.ok(), c.installed) << c.name << ": " << err.Text();
    EXPECT_EQ(u_.Installed(), c.installed) << c.name;
    // A failed run must leave the executable's bytes untouched.
    EXPECT_EQ(ReadFile(exe_), c.installed ? "new build" : "old build") << c.name;
    EXPECT_EQ(requester_->asked, c.asked) << c.name;
    // Each search starts where the previous fragment was found, so the fragments must appear in
    // the listed order; "both missing" needs the patch error before the full-binary error.
    size_t at = 0;
    for (const std::string& line : c.logs) {
      at = log_.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << line << " in\n" << log_;
    }
    // A case that lists no log lines, the clean patch, must log nothing at all.
    if (c.logs.empty()) {
      EXPECT_EQ(log_, "") << c.name;
    }
  }
  // With both failing, the error says why the full image failed.
  EXPECT_EQ(u_.BackgroundRun(), kx::cli::ErrHashMismatch());
}

// FetchInfo alone. Keys match in any case; a hash decoding to 31 bytes fails like a missing one;
// bad base64, non-JSON and a non-text version each give their own prefix. Only prefixes are
// compared.
TEST_F(UpdaterTest, DescriptionChecks) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // prefix; empty: accepted
  } cases[] = {
      {"keys in any case", Description("1.9.0", "x"), ""},
      {"31-byte hash", R"({"Version": "1.9.0", "Sha256": ")" + kx::Base64Encode(std::string(31, 'h')) + R"("})",
       "bad cmd hash in info"},
      {"no hash", R"({"Version": "1.9.0"})", "bad cmd hash in info"},
      {"hash not base64", R"({"Version": "1.9.0", "Sha256": "***"})", "update: illegal base64"},
      {"not JSON", "<html>", "update: bad description"},
      {"version not a text", R"({"Version": 1, "Sha256": "AAAA"})", "update: bad description"},
  };
  for (const Case& c : cases) {
    requester_->answers = {{kInfoURL, c.body}};
    const kx::Error err = u_.FetchInfo();
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
      EXPECT_EQ(u_.Info.Version, "1.9.0");
      // Sha256 holds the raw checksum of "x", not its base64 text.
      EXPECT_EQ(u_.Info.Sha256, kx::update::ChecksumForBytes("x"));
    } else {
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << c.name << ": " << err.Text();
    }
  }
}

// Each path element is escaped separately: a space becomes "+" and "/" becomes "%2F", so "1.8.3/a"
// stays one element.
TEST_F(UpdaterTest, PathElementsAreEscaped) {
  u_.CmdName = "k x";
  u_.CurrentVersion = "1.8.3/a";
  requester_->answers = {{"https://up/k+x/linux-amd64.json", Description("2.0 beta", "new build")}};
  (void)u_.BackgroundRun();
  // Only the info URL answers, so the patch and the full image both 404; the result is ignored and
  // only the three URLs matter.
  ASSERT_EQ(requester_->asked.size(), 3u);
  EXPECT_EQ(requester_->asked[1], "https://up/k+x/1.8.3%2Fa/2.0+beta/linux-amd64");
  EXPECT_EQ(requester_->asked[2], "https://up/k+x/2.0+beta/linux-amd64.gz");
}

// An info version equal to CurrentVersion ends the run after one fetch, with success and no
// install.
TEST_F(UpdaterTest, SameVersionInstallsNothing) {
  requester_->answers = {{kInfoURL, Description("1.8.3", "new build")}};
  EXPECT_TRUE(u_.BackgroundRun().ok());
  EXPECT_FALSE(u_.Installed());
  EXPECT_EQ(requester_->asked, std::vector<std::string>{kInfoURL});
  EXPECT_EQ(ReadFile(exe_), "old build");
}

TEST_F(UpdaterTest, CheckTimeFile) {
  const std::string cktime = (dir_ / "update" / "cktime").string();
  requester_->answers = {{kInfoURL, Description("1.8.3", "x")}};

  // A run stores the next check 24 to 48 hours ahead.
  const auto before = system_clock::now();
  ASSERT_TRUE(u_.BackgroundRun().ok());
  auto stored = kx::cli::ParseRFC3339(ReadFile(cktime));
  ASSERT_TRUE(stored.err.ok()) << ReadFile(cktime);
  // One second of slack allows for the stored text dropping the sub-second part.
  EXPECT_GE(stored.value, before + hours(24) - std::chrono::seconds(1));
  EXPECT_LT(stored.value, system_clock::now() + hours(48));
  // The umask can only be read by setting it, so it is restored at once. The file must be 0644
  // less the umask: 022 leaves 0644, 077 leaves 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(cktime).permissions() & fs::perms::all, fs::perms(0644 & ~mask));

  // Without ForceCheck, a stored time in the future blocks the check.
  u_.ForceCheck = false;
  // The stored time is at least 24 hours ahead, so no check is due.
  EXPECT_FALSE(u_.WantUpdate());
  // A missing file makes a check due; text that is not a time blocks checks
  // for 1000 hours.
  fs::remove(cktime);
  EXPECT_TRUE(u_.WantUpdate());
  std::ofstream(cktime, std::ios::trunc) << "tomorrow";
  // Unparsable text reads as about 1000 hours from now; 999 leaves slack for the time the test
  // takes.
  EXPECT_GT(kx::cli::ReadTime(cktime), system_clock::now() + hours(999));
  EXPECT_FALSE(u_.WantUpdate());
  u_.ForceCheck = true;
  EXPECT_TRUE(u_.WantUpdate());

  // A development build never updates.
  u_.CurrentVersion = "dev";
  requester_->asked.clear();
  // "dev" wins over ForceCheck: WantUpdate is false, and BackgroundRun succeeds without fetching
  // anything.
  EXPECT_FALSE(u_.WantUpdate());
  EXPECT_TRUE(u_.BackgroundRun().ok());
  EXPECT_TRUE(requester_->asked.empty());
}

TEST(RFC3339Test, FormsAndRoundTrip) {
  using kx::cli::ParseRFC3339;
  // The three strings below name the same instant with offsets +08:00, Z and -05:00; the last
  // carries an extra half second.
  const auto t = ParseRFC3339("2026-12-17T09:12:44+08:00");
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(system_clock::to_time_t(t.value), 1797469964);
  EXPECT_EQ(ParseRFC3339("2026-12-17T01:12:44Z").value, t.value);
  EXPECT_EQ(ParseRFC3339("2026-12-16T20:12:44.5-05:00").value, t.value + std::chrono::milliseconds(500));
  for (const char* bad : {"", "2026-12-17", "2026-12-17T09:12:44", "2026-12-17 09:12:44Z", "2026-13-17T09:12:44Z",
                          "2026-12-17T09:12:44+0800", "2026-12-17T09:12:44Zjunk"}) {
    // Rejected: empty text, date only, no zone, a space instead of T, month 13, an offset without
    // a colon, and trailing text.
    EXPECT_FALSE(ParseRFC3339(bad).err.ok()) << bad;
  }
  const auto now = system_clock::now();
  const std::string text = kx::cli::FormatRFC3339(now);
  // Formatting may drop fractions, so the round trip is compared in whole seconds.
  EXPECT_EQ(system_clock::to_time_t(ParseRFC3339(text).value), system_clock::to_time_t(now)) << text;
}

// The client given the server's CA reaches it and reports the 404 text. The default client fails
// the TLS handshake before sending, so the server sees one request in all.
TEST(HTTPRequesterTest, StatusAndCertificate) {
  auto server = FakeHttpServer::Always(HttpReply::Text(404, "gone"), FakeHttpServer::Tls::kOn);
  kx::http::ClientOptions trusting;
  trusting.ca_file = server->ca_file();
  const std::string url = server->base_url() + "/kx/linux-amd64.json";
  auto got = kx::cli::HTTPRequester(trusting).Fetch(url, std::chrono::seconds(5));
  EXPECT_EQ(got.err.Text(), "bad http status from " + url + ": 404 Not Found");
  got = kx::cli::HTTPRequester().Fetch(url, std::chrono::seconds(5));
  EXPECT_FALSE(got.err.ok());
  EXPECT_EQ(server->request_count(), 1u) << "an untrusted server gets no request";
}

}  // namespace
