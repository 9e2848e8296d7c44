// Runs the kx executable as a process: exit statuses, usage texts, files
// placed beside the executable, language choice and the start-up bound of
// the country lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_http_server.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::Env;
using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using std::chrono::milliseconds;

using kx::testing::Outcome;
using kx::testing::RunProgram;

std::string ReadFile(const fs::path& p) { return kx::testing::ReadFile(p.string()); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KxBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-bin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A quiet, deterministic environment: English, and a country lookup and
  // version check that are refused at once.
  static Env BaseEnv() {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C"},
            {"KX_COUNTRY_LOOKUP_URL", "http://127.0.0.1:1"},
            {"KX_CLOUD_DOMAIN", "https://127.0.0.1:1"}};
  }

  Outcome Kx(const std::vector<std::string>& args, Env env = BaseEnv(), std::string exe = KX_BINARY) {
    return RunProgram(exe, args, env, (dir_ / "work").string());
  }

  // A copy of the executable at `rel` under the test folder.
  std::string Install(const std::string& rel) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(KX_BINARY, p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p.string();
  }

  fs::path dir_;
};

const char* const kSynopses[] = {"deep scan webshell on you specific dir", "scan webshell on you specific dir",
                                 "update this app", "show app and rule version"};

TEST_F(KxBinary, NoSubcommandPrintsTheListingAndExitsTwo) {
  Outcome r = Kx({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "Usage: kx")) << r.err;
  for (const char* s : kSynopses) EXPECT_TRUE(Has(r.err, s)) << s;
}

TEST_F(KxBinary, HelpListsTheSubcommandsInOrder) {
  Outcome r = Kx({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  size_t last = 0;
  for (const char* name : {"  deepscan ", "  help ", "  scan ", "  update ", "  version "}) {
    size_t at = r.out.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << r.out;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  for (const char* s : kSynopses) EXPECT_TRUE(Has(r.out, s)) << s;
  EXPECT_TRUE(Has(r.out, "-level string")) << "global options are listed";

  Outcome scan = Kx({"help", "scan"});
  EXPECT_EQ(scan.status, 0);
  EXPECT_TRUE(scan.out.starts_with("scan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n")) << scan.out;
  for (const char* opt : {"-cache string", "set cache DB", "-deep", "set enable/disable deep", "-output string",
                          "set output dir, default current dir"}) {
    EXPECT_TRUE(Has(scan.out, opt)) << opt;
  }
  Outcome version = Kx({"help", "version"});
  EXPECT_TRUE(Has(version.out, "-rule string")) << version.out;
  EXPECT_TRUE(Has(version.out, "set external rule"));
}

TEST_F(KxBinary, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"bogus"}, "unknown subcommand \"bogus\""},
      {{"-level"}, "flag needs an argument: -level"},
      {{"-nope", "version"}, "flag provided but not defined: -nope"},
      {{"scan", "-nope", "/var/www"}, "flag provided but not defined: -nope"},
      {{"-stdin=maybe"}, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    Outcome r = Kx(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_TRUE(Has(r.err, "Usage: kx") || Has(r.err, "scan [-option]")) << r.err;
  }
}

TEST_F(KxBinary, GlobalOptionsComeBeforeTheSubcommand) {
  for (const char* level : {"debug", "DEBUG", "Error", "verbose"}) {
    Outcome r = Kx({"-level", level, "version"});
    // Reaches the subcommand, whose status ends the process.
    EXPECT_EQ(r.status, 1) << level;
    EXPECT_TRUE(Has(r.out, "[!] fetch lastest application version failed, check your network")) << r.out;
    EXPECT_FALSE(Has(r.err, "Usage:")) << r.err;
  }
}

// The child role serves only a parent that runs the same executable file;
// this test's process is another one, so the child ends before reading.
TEST_F(KxBinary, StdinChildRefusesAParentRunningAnotherProgram) {
  Outcome r = Kx({"-stdin", "scan", "-nope", "whatever"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "[main] stdin verify error 7")) << r.err;
}

TEST_F(KxBinary, ChineseWhenAsked) {
  struct Case {
    Env extra;
    bool chinese;
  } cases[] = {
      {{{"KX_LANG", "zh-CN"}}, true}, {{{"LANG", "zh_CN.UTF-8"}}, true},
      {{{"LANG", "zh-cn"}}, true},    {{{"KX_LANG", "en-US"}, {"LANG", "zh_CN.UTF-8"}}, false},
      {{{"LANG", "POSIX"}}, false},
  };
  for (const auto& c : cases) {
    Env env = BaseEnv();
    for (const auto& [k, v] : c.extra) env[k] = v;
    Outcome r = Kx({"help"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Has(r.out, "扫描指定目录下的webshell"), c.chinese) << ::testing::PrintToString(c.extra);
    EXPECT_EQ(Has(r.out, "升级程序"), c.chinese);
    EXPECT_NE(Has(r.out, "update this app"), c.chinese);
  }

  // Texts without an entry stay English and say so in the log.
  Env zh = BaseEnv();
  zh["KX_LANG"] = "zh-CN";
  Outcome r = Kx({"help", "deepscan"}, zh);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("deepscan [-option] <target dir>:  scan WEBSHELL under <target dir>.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "设置缓存数据库")) << "option help is translated";
  EXPECT_TRUE(Has(r.err, "translate deepscan [-option]")) << r.err;
}

TEST_F(KxBinary, ConfigurationBesideTheExecutable) {
  const std::string exe = Install("app/kx");
  Outcome r = Kx({"scan"}, BaseEnv(), exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "app" / "data.db")) << "the result database lies beside it too";
  std::string cfg = ReadFile(dir_ / "app" / "kx.yml");
  EXPECT_TRUE(Has(cfg, "exclude:")) << cfg;
  EXPECT_TRUE(Has(cfg, ".woff2"));
  EXPECT_TRUE(Has(cfg, "include: []")) << cfg;
  EXPECT_FALSE(fs::exists(dir_ / "work" / "kx.yml")) << "not in the working folder";

  // The file is named after the executable.
  const std::string scanner = Install("other/scanner");
  Kx({"deepscan"}, BaseEnv(), scanner);
  EXPECT_TRUE(fs::exists(dir_ / "other" / "scanner.yml"));
  EXPECT_FALSE(fs::exists(dir_ / "other" / "kx.yml"));

  // Through a symbolic link: beside the link's target.
  fs::create_directories(dir_ / "links");
  fs::create_symlink(exe, dir_ / "links" / "kx");
  fs::remove(dir_ / "app" / "kx.yml");
  Kx({"scan"}, BaseEnv(), (dir_ / "links" / "kx").string());
  EXPECT_TRUE(fs::exists(dir_ / "app" / "kx.yml"));
  EXPECT_FALSE(fs::exists(dir_ / "links" / "kx.yml"));
}

TEST_F(KxBinary, KxguardLayout) {
  const std::string exe = Install("kxguard/bin/kx");
  Kx({"scan"}, BaseEnv(), exe);
  EXPECT_TRUE(fs::is_directory(dir_ / "kxguard" / "data")) << "the data folder is created";
  EXPECT_TRUE(fs::exists(dir_ / "kxguard" / "data" / "data.db")) << "and holds the result database";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "kxguard" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_FALSE(fs::exists(dir_ / "kxguard" / "conf")) << "the conf folder is never created";
  EXPECT_FALSE(fs::exists(dir_ / "kxguard" / "bin" / "kx.yml"));

  // With a conf folder the defaults are written there; an existing data
  // folder is fine.
  fs::create_directories(dir_ / "kxguard" / "conf");
  Outcome r = Kx({"scan"}, BaseEnv(), exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(ReadFile(dir_ / "kxguard" / "conf" / "kx.yml"), ".css"));

  for (const char* other : {"KXGUARD", "kxguard2"}) {
    const std::string e = Install(std::string(other) + "/bin/kx");
    Kx({"scan"}, BaseEnv(), e);
    EXPECT_TRUE(fs::exists(dir_ / other / "bin" / "kx.yml")) << other;
    EXPECT_FALSE(fs::exists(dir_ / other / "data")) << other;
  }
}

TEST_F(KxBinary, MalformedConfigurationIsReportedAndTheScanGoesOn) {
  const std::string exe = Install("app/kx");
  const std::string broken = "exclude: .css\n";
  std::ofstream(dir_ / "app" / "kx.yml") << broken;

  fs::create_directories(dir_ / "www");
  Outcome r = Kx({"scan", (dir_ / "www").string()}, BaseEnv(), exe);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.err, "config format error")) << r.err;
  EXPECT_TRUE(Has(r.out, "[*] none webshell was found")) << "the command went on: " << r.out;
  EXPECT_EQ(ReadFile(dir_ / "app" / "kx.yml"), broken) << "the file is left alone";

  Env zh = BaseEnv();
  zh["KX_LANG"] = "zh-CN";
  Outcome zr = Kx({"scan"}, zh, exe);
  EXPECT_TRUE(Has(zr.err, "配置文件格式错误")) << zr.err;
}

TEST_F(KxBinary, CountryLookupNeverDelaysStartUpPastItsBound) {
  HttpReply silent;
  silent.mode = HttpReply::Mode::kNeverAnswer;
  auto server = FakeHttpServer::Always(silent);
  Env env = BaseEnv();
  env["LANG"] = "en_US.UTF-8";
  env["KX_COUNTRY_LOOKUP_URL"] = server->base_url();

  Outcome r = Kx({"help"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "update this app")) << "English after a failed lookup";
  EXPECT_LT(r.took, milliseconds(4500));
  EXPECT_GE(r.took, milliseconds(2500)) << "the lookup was made and waited for";
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/iso");

  // A deep-decode child does not ask at all.
  Outcome child = Kx({"-stdin"}, env);
  EXPECT_EQ(child.status, 0);
  EXPECT_LT(child.took, milliseconds(1500));
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(KxBinary, CountryLookupAnsweringChinaNeedsTheLocaleFolder) {
  auto server = FakeHttpServer::Always(HttpReply::Text(200, "CN"));
  Env env = BaseEnv();
  env["LANG"] = "en_US.UTF-8";
  env["KX_COUNTRY_LOOKUP_URL"] = server->base_url();
  const bool folder = fs::is_directory("/usr/share/locale/zh_CN/LC_MESSAGES");
  Outcome r = Kx({"help"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Has(r.out, "升级程序"), folder) << "locale folder present: " << folder;
  EXPECT_EQ(server->request_count(), 1u);
}

// "version": versions, device identifier, and the newest version when the
// version service names a newer one; status 1 when it cannot be fetched.
TEST_F(KxBinary, VersionReport) {
  struct Case {
    HttpReply reply;
    int status;
    std::string latest;  // "" : no latest line
    bool fetch_failed;
  } cases[] = {
      {HttpReply::Text(200, R"({"version": "1.9.0"})"), 0, "[*] lastest application version 1.9.0\n", false},
      {HttpReply::Text(200, "{\n  \"version\": \"1.10.0\"\n}"), 0, "[*] lastest application version 1.10.0\n", false},
      {HttpReply::Text(200, R"({"version": "1.8.3"})"), 0, "", false},
      {HttpReply::Text(200, R"({"version": "v2.0.0"})"), 0, "", false},
      {HttpReply::Text(404, R"({"version": "9.9.9"})"), 1, "", true},
  };
  for (const Case& c : cases) {
    auto server = FakeHttpServer::Always(c.reply, FakeHttpServer::Tls::kOn);
    Env env = BaseEnv();
    env["KX_CLOUD_DOMAIN"] = server->base_url();
    env["SSL_CERT_FILE"] = server->ca_file();
    Outcome r = Kx({"version"}, env);
    SCOPED_TRACE(c.reply.body);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Everything but the latest version is shown whatever the service says.
    EXPECT_TRUE(Has(r.out, "[*] kx - kx webshell scanner\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[*] current application version 1.8.3 kx#linux-amd64.")) << r.out;
    EXPECT_TRUE(Has(r.out, "[*] current database version 20250601\n")) << r.out;
    std::smatch mid;
    EXPECT_TRUE(std::regex_search(r.out, mid, std::regex(R"(\[\*\] mid [0-9a-f]{32} \n)"))) << r.out;
    EXPECT_EQ(Has(r.out, "[*] lastest application version"), !c.latest.empty()) << r.out;
    if (!c.latest.empty()) {
      EXPECT_TRUE(Has(r.out, c.latest)) << r.out;
    }
    EXPECT_EQ(Has(r.out,
                  "[!] fetch lastest application version failed, check your network\n"
                  "\t more details see https://"),
              c.fetch_failed)
        << r.out;
    ASSERT_EQ(server->request_count(), 1u);
    EXPECT_EQ(server->requests()[0].target, "/v2/version");
  }
}

// A version service at a plain http:// address is not asked: "version" says
// why and fails as when the service cannot be reached.
TEST_F(KxBinary, VersionFromAPlainAddressIsNeverAsked) {
  auto plain = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "1.9.0"})"));
  Env env = BaseEnv();
  env["KX_CLOUD_DOMAIN"] = plain->base_url();
  Outcome r = Kx({"version"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "[!] " + plain->base_url() +
                             "/v2/version is not an HTTPS address: kx sends nothing to it in this run\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "[!] fetch lastest application version failed, check your network\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "lastest application version 1.9.0")) << r.out;
  EXPECT_EQ(plain->request_count(), 0u);
}

TEST_F(KxBinary, VersionOfAnExternalRuleFile) {
  const fs::path rules = dir_ / "rules";
  fs::create_directories(rules);
  std::ofstream(rules / "one.yar") << "rule one { strings: $a = \"kx test string\" condition: $a }\n";
  const std::string yarac = "yarac -d rule_version=20261217 '" + (rules / "one.yar").string() + "' '" +
                            (rules / "plain.yarc").string() + "'";
  ASSERT_EQ(std::system(yarac.c_str()), 0);
  std::ofstream(rules / "garbage.rule") << "not a rule container";

  struct Case {
    std::string file;
    int status;
    std::string line;
  } cases[] = {
      {(rules / "plain.yarc").string(), 1, "[*] current database version 20261217\n"},
      {(rules / "missing.rule").string(), 1,
       "[!] open external rule<" + (rules / "missing.rule").string() + "> error\n"},
      {(rules / "garbage.rule").string(), 1, "[!] LoadRule, err="},
  };
  for (const Case& c : cases) {
    Outcome r = Kx({"version", "-rule", c.file});
    EXPECT_EQ(r.status, c.status) << c.file << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.line)) << c.file << ": " << r.out;
  }
}

}  // namespace
