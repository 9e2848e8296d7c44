// The update command end to end: a copy of kx is updated from a fake HTTPS
// update server (its test authority trusted through the CA-file setting of
// the command) by the command running in a separate process, the way kx runs
// it; the test checks what lands on disk, that it runs, what was printed and
// which requests were made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../util/bsdiff/bsdiff_test_support.h"
#include "base/base64.h"
#include "fake_http_server.h"
#include "files.h"
#include "run_program.h"
#include "util/gzip/gzip.h"
#include "util/update/replacer.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::Env;
using kx::testing::FakeHttpServer;
using kx::testing::FileNames;
using kx::testing::HttpReply;
using kx::testing::HttpRequest;
using kx::testing::Outcome;
using kx::testing::ReadFile;
using kx::testing::WriteFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The running build as "the old version" (stripped, so that the patch is
// quick to make), the same with a marker appended as "the new version", and a
// bsdiff patch between them when the tool is there.
struct Builds {
  std::string old_image, new_image, patch;
  bool have_patch = false;
};

const Builds& TestBuilds() {
  static const Builds builds = [] {
    Builds b;
    const fs::path dir = fs::temp_directory_path() / ("kx-update-builds-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string old_path = (dir / "old").string(), new_path = (dir / "new").string();
    const std::string strip = "strip -o '" + old_path + "' '" + KX_BINARY + "' 2>/dev/null";
    if (std::system(strip.c_str()) != 0) fs::copy_file(KX_BINARY, old_path, fs::copy_options::overwrite_existing);
    b.old_image = ReadFile(old_path);
    b.new_image = b.old_image + "\nkx build 1.9.0 marker\n";
    WriteFile(new_path, b.new_image);
    const std::string diff = "bsdiff '" + old_path + "' '" + new_path + "' '" + (dir / "patch").string() + "'";
    if (std::system("command -v bsdiff >/dev/null 2>&1") == 0 && std::system(diff.c_str()) == 0) {
      b.patch = ReadFile((dir / "patch").string());
      b.have_patch = !b.patch.empty();
    }
    fs::remove_all(dir);
    return b;
  }();
  return builds;
}

std::string Description(const std::string& version, const std::string& image) {
  return R"({"Version": ")" + version + R"(", "Sha256": ")" + kx::Base64Encode(kx::update::ChecksumForBytes(image)) +
         R"("})";
}

// What the update server holds.
struct Published {
  std::string description;
  std::string patch;  // empty: 404
  std::string image;  // gzip-compressed on the server; empty: 404
};

class UpdateBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "app");
    target_ = dir_ / "app" / "kx";
    WriteFile(target_, TestBuilds().old_image);
    fs::permissions(target_, fs::perms(0755));
    version_ = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "1.9.0"})"), FakeHttpServer::Tls::kOn);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Publish(Published p) {
    server_ = std::make_unique<FakeHttpServer>(
        [p](const HttpRequest& r) {
          if (r.path == "/kx/linux-amd64.json") return HttpReply::Text(200, p.description);
          if (r.path == "/kx/1.8.3/1.9.0/linux-amd64" && !p.patch.empty()) return HttpReply::Text(200, p.patch);
          if (r.path == "/kx/1.9.0/linux-amd64.gz" && !p.image.empty()) {
            return HttpReply::Text(200, kx::Gzip(p.image, 1));
          }
          return HttpReply::Text(404, "not here");
        },
        FakeHttpServer::Tls::kOn);
  }

  Env BaseEnv() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C"},
            {"KX_LANG", "en-US"},
            {"KX_COUNTRY_LOOKUP_URL", "http://127.0.0.1:1"},
            {"KX_CLOUD_DOMAIN", version_->base_url()},
            {"SSL_CERT_FILE", version_->ca_file()}};
  }

  // Runs the update command; `ca` empty: trust only the system's authorities.
  Outcome Update(const std::string& ca) {
    std::vector<std::string> args = {target_.string(), server_->base_url(), ca};
    return kx::testing::RunProgram(UPDATE_DRIVER, args, BaseEnv(), dir_.string());
  }

  std::vector<std::string> UpdatePaths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.path);
    return out;
  }

  // The file at the target's path starts and answers "help".
  bool TargetRuns() const {
    Outcome r = kx::testing::RunProgram(target_.string(), {"help"}, BaseEnv(), dir_.string());
    return r.status == 0 && Has(r.err + r.out, "Subcommands:");
  }

  fs::path dir_, target_;
  std::unique_ptr<FakeHttpServer> version_, server_;
};

TEST_F(UpdateBinary, PatchUpdatesTheExecutable) {
  const Builds& b = TestBuilds();
  if (!b.have_patch) GTEST_SKIP() << "bsdiff is not installed";
  Publish({Description("1.9.0", b.new_image), b.patch, b.new_image});
  Outcome r = Update(server_->ca_file());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[*] new version 1.9.0 update successfully")) << r.out;
  EXPECT_EQ(kx::update::ChecksumForBytes(ReadFile(target_.string())), kx::update::ChecksumForBytes(b.new_image));
  EXPECT_TRUE(TargetRuns());
  EXPECT_EQ(UpdatePaths(), (std::vector<std::string>{"/kx/linux-amd64.json", "/kx/1.8.3/1.9.0/linux-amd64"}));
  EXPECT_EQ(FileNames(dir_ / "app"), (std::set<std::string>{"kx", "update"}));
  // The next check is due in 24 to 48 hours.
  EXPECT_EQ(ReadFile((dir_ / "app" / "update" / "cktime").string()).size() >= 20, true);
}

TEST_F(UpdateBinary, MissingOrBadPatchFallsBackToTheFullImage) {
  const Builds& b = TestBuilds();
  // A patch that applies to anything and gives five other bytes.
  kx::testing::PatchParts other;
  other.triples = {{0, 5, 0}};
  other.extra = "other";
  other.new_size = 5;
  struct Case {
    const char* name;
    std::string patch;
    std::string log;
  } cases[] = {
      {"no patch", "", "update: patching binary, bad http status from "},
      {"patch to other bytes", kx::testing::MakePatch(other), "update: hash mismatch from patched binary"},
      {"damaged patch", "BSDIFF40 and nothing else", "update: patching binary, corrupt patch"},
  };
  for (const Case& c : cases) {
    WriteFile(target_, b.old_image);
    Publish({Description("1.9.0", b.new_image), c.patch, b.new_image});
    Outcome r = Update(server_->ca_file());
    EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.log)) << c.name << ": " << r.err;
    EXPECT_TRUE(Has(r.out, "[*] new version 1.9.0 update successfully")) << c.name << ": " << r.out;
    EXPECT_EQ(ReadFile(target_.string()), b.new_image) << c.name;
    EXPECT_TRUE(TargetRuns()) << c.name;
    EXPECT_EQ(UpdatePaths(), (std::vector<std::string>{"/kx/linux-amd64.json", "/kx/1.8.3/1.9.0/linux-amd64",
                                                       "/kx/1.9.0/linux-amd64.gz"}))
        << c.name;
  }
}

// Refusals: the executable on disk stays the old one, nothing is left
// beside it, and the command says why.
TEST_F(UpdateBinary, RefusedUpdatesLeaveTheExecutableUnchanged) {
  const Builds& b = TestBuilds();
  struct Case {
    const char* name;
    Published published;
    bool trusted;
    std::string message;
  } cases[] = {
      {"wrong hash",
       {Description("1.9.0", "some other build"), "", b.new_image},
       true,
       "[*] update failed ERROR: new file hash mismatch after patch"},
      {"short hash",
       {R"({"Version": "1.9.0", "Sha256": "AAAA"})", "", b.new_image},
       true,
       "[*] update failed ERROR: bad cmd hash in info"},
      {"nothing published", {"", "", ""}, true, "[*] update failed ERROR: update: bad description"},
      {"untrusted certificate",
       {Description("1.9.0", b.new_image), "", b.new_image},
       false,
       "[*] update failed ERROR: "},
  };
  for (const Case& c : cases) {
    Publish(c.published);
    Outcome r = Update(c.trusted ? server_->ca_file() : "");
    EXPECT_EQ(r.status, 1) << c.name << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.message)) << c.name << ": " << r.out;
    EXPECT_EQ(ReadFile(target_.string()), b.old_image) << c.name;
    EXPECT_EQ(FileNames(dir_ / "app"), (std::set<std::string>{"kx", "update"})) << c.name;
  }
}

// An update server or version service at a plain http:// address is never
// asked: the command says why and fails as when the service is unreachable.
TEST_F(UpdateBinary, PlainAddressesAreNeverAsked) {
  const Builds& b = TestBuilds();
  const std::string description = Description("1.9.0", b.new_image);
  const std::string gz = kx::Gzip(b.new_image, 1);
  auto plain_update = std::make_unique<FakeHttpServer>([&](const HttpRequest& r) {
    if (r.path == "/kx/linux-amd64.json") return HttpReply::Text(200, description);
    if (r.path == "/kx/1.9.0/linux-amd64.gz") return HttpReply::Text(200, gz);
    return HttpReply::Text(404, "not here");
  });
  auto plain_version = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "1.9.0"})"));
  Publish({description, "", b.new_image});

  struct Case {
    const char* name;
    bool plain_version;
    std::string update_url;
    std::string refused;  // the address named in red
    std::string message;
  } cases[] = {
      {"plain update server", false, plain_update->base_url(), plain_update->base_url(), "[*] update failed ERROR: "},
      {"plain version service", true, server_->base_url(), plain_version->base_url() + "/v2/version",
       "[!] GET " + plain_version->base_url() + "/v2/version: not an HTTPS address, nothing sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    if (c.plain_version) env["KX_CLOUD_DOMAIN"] = plain_version->base_url();
    Outcome r = kx::testing::RunProgram(UPDATE_DRIVER, {target_.string(), c.update_url, server_->ca_file()}, env,
                                        dir_.string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[!] " + c.refused + " is not an HTTPS address: kx sends nothing to it in this run\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    EXPECT_EQ(ReadFile(target_.string()), b.old_image);
  }
  EXPECT_EQ(plain_update->request_count(), 0u);
  EXPECT_EQ(plain_version->request_count(), 0u);
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(UpdateBinary, VersionServiceDecidesWhetherToUpdate) {
  const Builds& b = TestBuilds();
  Publish({Description("1.9.0", b.new_image), "", b.new_image});
  struct Case {
    HttpReply reply;
    int status;
    std::string message;
  } cases[] = {
      {HttpReply::Text(200, R"({"version": "1.8.3"})"), 0, "[*] your version is newest"},
      {HttpReply::Text(200, R"({"version": "1.8.2"})"), 0, "[*] your version is newest"},
      {HttpReply::Text(404, R"({"version": "9.9.9"})"), 1, "[!] Server InvalidResponse Code"},
      {HttpReply::Text(200, "nothing"), 1, "[!] not match version text"},
  };
  for (const Case& c : cases) {
    version_ = FakeHttpServer::Always(c.reply, FakeHttpServer::Tls::kOn);
    Outcome r = Update(server_->ca_file());
    EXPECT_EQ(r.status, c.status) << c.reply.body << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.message)) << c.reply.body << ": " << r.out;
    EXPECT_EQ(server_->request_count(), 0u) << "the update server is not asked";
    EXPECT_FALSE(fs::exists(dir_ / "app" / "update"));
    EXPECT_EQ(ReadFile(target_.string()), b.old_image);
  }

  // The update server naming the running version installs nothing.
  version_ = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "1.9.0"})"), FakeHttpServer::Tls::kOn);
  Publish({Description("1.8.3", b.new_image), "", b.new_image});
  Outcome r = Update(server_->ca_file());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[*] your version is newest")) << r.out;
  EXPECT_EQ(ReadFile(target_.string()), b.old_image);
}

// The update process is killed at moments spread over its installation
// (from the first byte of the new file to the swap and after): the
// executable's path always holds the old or the new build, and it runs.
TEST_F(UpdateBinary, KilledUpdateLeavesAWorkingExecutable) {
  // The fake server writes into connections of killed clients.
  std::signal(SIGPIPE, SIG_IGN);
  const Builds& b = TestBuilds();
  Publish({Description("1.9.0", b.new_image), "", b.new_image});
  const fs::path new_file = dir_ / "app" / ".kx.new";
  const std::string old_sum = kx::update::ChecksumForBytes(b.old_image);
  const std::string new_sum = kx::update::ChecksumForBytes(b.new_image);

  // Starts the update, waits until it begins writing the new file, lets it
  // run `delay` more, then kills it.
  auto run_and_kill = [&](std::chrono::microseconds delay) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string target = target_.string(), url = server_->base_url(), ca = server_->ca_file();
      const std::string domain = "KX_CLOUD_DOMAIN=" + version_->base_url();
      const std::string authority = "SSL_CERT_FILE=" + version_->ca_file();
      char* const argv[] = {const_cast<char*>(UPDATE_DRIVER), const_cast<char*>(target.c_str()),
                            const_cast<char*>(url.c_str()), const_cast<char*>(ca.c_str()), nullptr};
      char* const envp[] = {const_cast<char*>("KX_LANG=en-US"), const_cast<char*>(domain.c_str()),
                            const_cast<char*>(authority.c_str()),
                            const_cast<char*>("KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:1"), nullptr};
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execve(UPDATE_DRIVER, argv, envp);
      ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The check that the folder takes new files creates an empty one first.
    auto writing = [&] {
      std::error_code ec;
      return fs::file_size(new_file, ec) > 0 && !ec;
    };
    while (!writing() && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (!ended) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  };

  // Kills 0, 1, 2, ... ms into the writing; the installation takes about
  // ten of them here, and on a slower machine the steps grow until a kill
  // comes after the swap.
  std::set<std::string> seen;
  auto delay = std::chrono::microseconds(0);
  for (int i = 0; i < 40 && !(seen.count("new") && i >= 16); ++i) {
    WriteFile(target_.string(), b.old_image);
    fs::permissions(target_, fs::perms(0755));
    run_and_kill(delay);
    const std::string sum = kx::update::ChecksumForBytes(ReadFile(target_.string()));
    EXPECT_TRUE(sum == old_sum || sum == new_sum) << "kill after " << delay.count() << " us";
    seen.insert(sum == old_sum ? "old" : "new");
    EXPECT_TRUE(TargetRuns()) << "kill after " << delay.count() << " us";
    delay = i < 16 ? delay + std::chrono::milliseconds(1) : delay * 2;
  }
  // The kills fell both before and after the swap.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));

  // What an interrupted run leaves beside the executable does not stop the
  // next one.
  WriteFile(target_.string(), b.old_image);
  Outcome r = Update(server_->ca_file());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(target_.string()), b.new_image);
  EXPECT_EQ(FileNames((dir_ / "app").string()), (std::set<std::string>{"kx", "update"}));
}

}  // namespace
