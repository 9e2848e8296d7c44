// `kx deepscan` end to end: PHP files run in confined children of the real
// executable, and what they print is scanned with the rules for decoded
// text. The executable is copied into a temporary folder (its result
// database goes beside it); this test process is made the reaper of orphans,
// so that a child outliving its scan would show up here.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kx::testing::Env;
using kx::testing::Outcome;
using std::chrono::milliseconds;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Black and suspicious rows by path, each with its matched bytes.
std::map<std::string, std::vector<std::string>> StoredRows(const fs::path& db_path) {
  std::map<std::string, std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto collect = [](void* out, int, char** cols, char**) {
      auto& m = *static_cast<std::map<std::string, std::vector<std::string>>*>(out);
      auto& matched = m[cols[0] ? cols[0] : ""];
      auto list = nlohmann::json::parse(cols[1] ? cols[1] : "", nullptr, false);
      for (const auto& item : list.is_array() ? list : nlohmann::json::array()) {
        if (!item.contains("Data") || !item["Data"].is_string()) continue;
        if (auto data = kx::Base64Decode(item["Data"].get<std::string>())) matched.push_back(*data);
      }
      return 0;
    };
    sqlite3_exec(db, "SELECT filepath, malicious_data FROM tbl_b UNION ALL SELECT filepath, malicious_data FROM tbl_s",
                 collect, &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

// Processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Reaps orphans handed to this process; true when none is left within `limit`.
bool OrphansEnd(milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (ChildrenOf(::getpid()).empty()) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

class DeepscanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-e2e-deep-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const char* d : {"app", "www", "work", "tmp"}) fs::create_directories(dir_ / d);
    exe_ = (dir_ / "app" / "kx").string();
    fs::copy_file(KX_BINARY, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Env ScanEnv(int batch) const {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C"},
            {"KX_LANG", "en-US"},
            {"KX_CLOUD_DOMAIN", "https://127.0.0.1:9"},
            {"KX_COUNTRY_LOOKUP_URL", "http://127.0.0.1:9"},
            {"KX_PHPDEEP_BATCH", std::to_string(batch)},
            {"TMPDIR", (dir_ / "tmp").string()}};
  }
  // In a forked child: `kx deepscan` of the web root with `batch` workers,
  // its standard streams on the null device, never returning.
  [[noreturn]] void ExecDeepscan(int batch) {
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    if (::chdir((dir_ / "work").c_str()) != 0) ::_exit(126);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : ScanEnv(batch)) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string root = www();
    char* argv[] = {exe_.data(), const_cast<char*>("deepscan"), root.data(), nullptr};
    ::execve(exe_.c_str(), argv, envp.data());
    ::_exit(127);
  }
  Outcome Deepscan(int batch) {
    Outcome r = kx::testing::RunProgram(exe_, {"deepscan", www()}, ScanEnv(batch), (dir_ / "work").string(),
                                        milliseconds(60000));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }
  // Nothing of the scan's children is left: no process, no folder.
  void ExpectNothingLeft() {
    EXPECT_TRUE(OrphansEnd(milliseconds(3000))) << "a decoding child outlived the scan";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a decoding child left a folder behind";
  }
  std::string www() const { return (dir_ / "www").string(); }
  fs::path dir_;
  std::string exe_;
};

// Obfuscated one-liners hiding a request-controlled eval, assert or system
// call; their bytes are fixed here so that the test does not need an encoder.
const std::map<std::string, std::string> kOneLiners = {
    // eval(gzinflate(base64_decode(...))) of eval($_POST["cmd"]);
    {"gz_b64_eval.php", "<?php eval(gzinflate(base64_decode(\"Sy1LzNFQiQ/wDw6JVkrOTVGK1bQGAA==\")));"},
    // eval(str_rot13(base64_decode(...))) of assert($_REQUEST["x"]);
    {"rot13_b64_assert.php", "<?php eval(str_rot13(base64_decode(\"bmZmcmVnKCRfRVJESFJGR1siayJdKTs=\")));"},
    // a hex-escaped decoder name, base64 of system($_GET["c"]);
    {"hex_names_system.php",
     "<?php $f=\"\\x62\\x61\\x73\\x65\\x36\\x34\\x5f\\x64\\x65\\x63\\x6f\\x64\\x65\"; "
     "eval($f(\"c3lzdGVtKCRfR0VUWyJjIl0pOw==\"));"},
    // a decoder name built from single letters, base64 of eval($_COOKIE["p"]);
    {"index_built.php",
     "<?php $s=\"abcdefghijklmnopqrstuvwxyz_\"; "
     "$d=$s[1].$s[0].$s[18].$s[4].\"64\".$s[26].$s[3].$s[4].$s[2].$s[14].$s[3].$s[4]; "
     "eval($d(\"ZXZhbCgkX0NPT0tJRVsicCJdKTs=\"));"},
};

TEST_F(DeepscanE2E, RevealsObfuscatedOneLinersAndKeepsBenignPhpClean) {
  for (const auto& [name, text] : kOneLiners) Write(dir_ / "www" / "shells" / name, text);
  // Benign PHP from Debian packages.
  const fs::path benign = fs::path(KX_SOURCE_DIR) / "tests/content/data/benign";
  int benign_php = 0;
  for (const auto& e : fs::recursive_directory_iterator(benign)) {
    if (e.path().extension() != ".php") continue;
    fs::path to = dir_ / "www" / "benign" / fs::relative(e.path(), benign);
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to);
    ++benign_php;
  }
  ASSERT_GT(benign_php, 50);

  for (int batch : {1, 4}) {
    SCOPED_TRACE("KX_PHPDEEP_BATCH=" + std::to_string(batch));
    Deepscan(batch);
    const auto rows = StoredRows(dir_ / "app" / "data.db");
    for (const auto& [name, text] : kOneLiners) {
      const std::string path = www() + "/shells/" + name;
      auto row = rows.find(path);
      ASSERT_NE(row, rows.end()) << name << " was not reported";
      // The verdict was taken on what the interpreter printed: a matched
      // string that the file itself does not hold.
      bool from_decoded = false;
      for (const auto& m : row->second) from_decoded |= !m.empty() && !Has(text, m);
      EXPECT_TRUE(from_decoded) << name;
    }
    for (const auto& [path, matched] : rows) {
      EXPECT_FALSE(Has(path, "/benign/")) << path << " reported";
    }
    ExpectNothingLeft();
  }
}

// Verdicts by path: "black" or "suspicious" with the description and the
// matched bytes of the rule that gave it.
struct StoredVerdict {
  std::string type;
  std::string description;
  std::vector<std::string> matched;
};
std::map<std::string, StoredVerdict> StoredVerdicts(const fs::path& db_path) {
  std::map<std::string, StoredVerdict> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto collect = [](void* sink, int, char** cols, char**) {
      auto& m = *static_cast<std::map<std::string, StoredVerdict>*>(sink);
      StoredVerdict& v = m[cols[0] ? cols[0] : ""];
      v.type = cols[1] ? cols[1] : "";
      v.description = cols[2] ? cols[2] : "";
      auto list = nlohmann::json::parse(cols[3] ? cols[3] : "", nullptr, false);
      for (const auto& item : list.is_array() ? list : nlohmann::json::array()) {
        if (!item.contains("Data") || !item["Data"].is_string()) continue;
        if (auto data = kx::Base64Decode(item["Data"].get<std::string>())) v.matched.push_back(*data);
      }
      return 0;
    };
    sqlite3_exec(db,
                 "SELECT filepath, 'black', description, malicious_data FROM tbl_b UNION ALL "
                 "SELECT filepath, 'suspicious', description, malicious_data FROM tbl_s",
                 collect, &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// What deep decoding itself shows is judged by class: code sinks fed request
// input, missing-element texts, empty code, or code that runs programs or
// more code; black where request input or a sink shows, suspicious where
// only the shape does; code that evaluates what it built itself stays white.
// The fixtures sit in tests/e2e/data/decoded_evidence/<verdict>/; a black or
// suspicious verdict must come from the decoded text (a matched string the
// file does not hold).
TEST_F(DeepscanE2E, DecodedEvidenceIsJudgedByClass) {
  const fs::path fixtures = fs::path(KX_SOURCE_DIR) / "tests/e2e/data/decoded_evidence";
  std::map<std::string, std::string> want;  // copied path -> verdict
  for (const auto& e : fs::recursive_directory_iterator(fixtures)) {
    if (e.path().extension() != ".php") continue;
    const fs::path rel = fs::relative(e.path(), fixtures);
    const fs::path to = dir_ / "www" / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to);
    want[to.string()] = rel.begin()->string();
  }
  ASSERT_FALSE(want.empty());
  Deepscan(1);
  const auto verdicts = StoredVerdicts(dir_ / "app" / "data.db");
  for (const auto& [path, verdict] : want) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto got = verdicts.find(path);
    if (verdict == "white") {
      EXPECT_EQ(got, verdicts.end()) << "reported " << got->second.type << " by " << got->second.description;
      continue;
    }
    if (got == verdicts.end()) {
      ADD_FAILURE() << "not reported; want " << verdict;
      continue;
    }
    EXPECT_EQ(got->second.type, verdict) << got->second.description;
    bool from_decoded = false;
    for (const auto& m : got->second.matched) from_decoded |= !m.empty() && !Has(text, m);
    EXPECT_TRUE(from_decoded) << got->second.description;
  }
  ExpectNothingLeft();
}

TEST_F(DeepscanE2E, EndlessAndHostileScriptsCostAtMostADeadline) {
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  // Walked in byte order: the loop first, then the hostile script, then a
  // shell that must still be decoded by a fresh child.
  Write(dir_ / "www" / "a_loop.php", "<?php for (;;) {}");
  Write(dir_ / "www" / "b_hostile.php", "<?php file_put_contents('" + victim.string() + "/w', 'x'); system('touch " +
                                            victim.string() +
                                            "/s'); $a = []; for (;;) $a[] = str_repeat('x', 1 << 20);");
  Write(dir_ / "www" / "c_shell.php", kOneLiners.at("gz_b64_eval.php"));
  auto start = Clock::now();
  Deepscan(1);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(8));
  const auto rows = StoredRows(dir_ / "app" / "data.db");
  EXPECT_TRUE(rows.count(www() + "/c_shell.php"));
  EXPECT_TRUE(fs::is_empty(victim));
  ExpectNothingLeft();
}

// Paths in the black table.
std::vector<std::string> BlackPaths(const fs::path& db_path) {
  std::vector<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT filepath FROM tbl_b",
        [](void* out, int, char** cols, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(cols[0] ? cols[0] : "");
          return 0;
        },
        &paths, nullptr);
  }
  sqlite3_close(db);
  return paths;
}

TEST_F(DeepscanE2E, ScriptThatNoticesTheDecoderStaysBlack) {
  // Run decoded it prints only a wall of blanks, which is merely
  // suspicious; its own text is a plain request-controlled eval.
  Write(dir_ / "www" / "sapi.php",
        "<?php\nif (php_sapi_name() != 'fpm-fcgi') { echo str_repeat(' ', 300); exit; }\neval($_POST['x']);\n");
  const std::string path = www() + "/sapi.php";
  for (const char* command : {"scan", "deepscan"}) {
    SCOPED_TRACE(command);
    Outcome r = kx::testing::RunProgram(exe_, {command, www()}, ScanEnv(1), (dir_ / "work").string(),
                                        milliseconds(60000));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(BlackPaths(dir_ / "app" / "data.db"), std::vector<std::string>{path});
    // Offline the report lists black files only.
    std::ifstream csv(dir_ / "app" / "result.csv");
    const std::string report((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(report, path)) << report;
    fs::remove(dir_ / "app" / "result.csv");
    ExpectNothingLeft();
  }
}

TEST_F(DeepscanE2E, DecodingChildrenThatCannotStartFailTheScanAloud) {
  // In an unusable temporary folder every child fails at start-up: the scan
  // says so once in the log and on the console, still scans each PHP file's
  // own text, and ends with status 1.
  Write(dir_ / "www" / "a_shell.php", "<?php\neval($_POST['x']);\n");
  for (int i = 0; i < 4; ++i) Write(dir_ / "www" / ("page" + std::to_string(i) + ".php"), "<?php echo 'page';\n");
  for (int batch : {1, 4}) {
    SCOPED_TRACE("KX_PHPDEEP_BATCH=" + std::to_string(batch));
    Env env = ScanEnv(batch);
    env["TMPDIR"] = "/proc";
    Outcome r = kx::testing::RunProgram(exe_, {"deepscan", www()}, env, (dir_ / "work").string(), milliseconds(60000));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[!] deep decoding failed to start, 5 PHP file(s) were not decoded, see the log")) << r.out;
    const std::string why = "[ERROR] [phpdeep] deep decoding is unavailable for the rest of this scan";
    EXPECT_TRUE(Has(r.err, why)) << r.err;
    EXPECT_EQ(r.err.find(why), r.err.rfind(why)) << "said more than once:\n" << r.err;
    EXPECT_EQ(BlackPaths(dir_ / "app" / "data.db"), std::vector<std::string>{www() + "/a_shell.php"});
    EXPECT_TRUE(OrphansEnd(milliseconds(3000))) << "a decoding child outlived the scan";
  }
}

// A planted script that prints what it reads so that a rule matches it: a
// file only its owner may read outside the targets, and a variable of the
// scanner's environment. Neither may reach the stored matches, and the
// database is for its owner only, even under an open umask.
TEST_F(DeepscanE2E, PlantedScriptReadsNothingOutsideTheTargets) {
  const fs::path secret = dir_ / "outside" / "owner-only";
  Write(secret, "hash-line-of-an-owner-only-file\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const std::string env_secret = "scanner-environment-secret";
  // Each prints a line that a rule matches: first what it read, then a
  // plain one, so that the file is reported whatever the read gave.
  const std::string tail = "echo \"\\n array_filter(plain, \\$_POST[x])\\n\";";
  Write(dir_ / "www" / "reads_file.php",
        "<?php foreach ((array)@file('" + secret.string() +
            "') as $l) echo \"\\n array_filter(\", rtrim($l), \", \\$_POST[x])\\n\"; " + tail);
  Write(dir_ / "www" / "reads_env.php",
        "<?php echo \"\\n array_filter(\", getenv('KX_E2E_SECRET'), \", \\$_POST[x])\\n\"; " + tail);
  Env env = ScanEnv(1);
  env["KX_E2E_SECRET"] = env_secret;
  const mode_t old_umask = ::umask(0);
  Outcome r = kx::testing::RunProgram(exe_, {"deepscan", www()}, env, (dir_ / "work").string(), milliseconds(60000));
  ::umask(old_umask);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const auto rows = StoredRows(dir_ / "app" / "data.db");
  for (const char* name : {"reads_file.php", "reads_env.php"}) {
    auto row = rows.find(www() + "/" + name);
    ASSERT_NE(row, rows.end()) << name << " was not reported";
    for (const auto& m : row->second) {
      EXPECT_FALSE(Has(m, "owner-only-file")) << name << " stored " << m;
      EXPECT_FALSE(Has(m, env_secret)) << name << " stored " << m;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "app" / "data.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectNothingLeft();
}

// Run by an ordinary user, the children still pass their check of the
// parent and decode (the parent stays inspectable by its children).
TEST_F(DeepscanE2E, OrdinaryUserGetsDecodedVerdicts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  Write(dir_ / "www" / "shell.php", kOneLiners.at("gz_b64_eval.php"));
  for (const char* d : {"", "app", "app/kx", "www", "www/shell.php", "work", "tmp"}) {
    ASSERT_EQ(::chown((dir_ / d).c_str(), nobody, nobody), 0) << d;
  }
  pid_t kx = ::fork();
  if (kx == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
    ExecDeepscan(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kx, &status, 0), kx);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto rows = StoredRows(dir_ / "app" / "data.db");
  auto row = rows.find(www() + "/shell.php");
  ASSERT_NE(row, rows.end()) << "not reported";
  bool from_decoded = false;
  for (const auto& m : row->second) from_decoded |= !m.empty() && !Has(kOneLiners.at("gz_b64_eval.php"), m);
  EXPECT_TRUE(from_decoded) << "the verdict did not come from the decoded text";
  ExpectNothingLeft();
}

TEST_F(DeepscanE2E, KilledScanTakesItsChildrenAlong) {
  for (int i = 0; i < 8; ++i) Write(dir_ / "www" / ("loop" + std::to_string(i) + ".php"), "<?php for (;;) {}");
  pid_t kx = ::fork();
  if (kx == 0) {
    ExecDeepscan(2);
  }
  // Wait until the scan has its two children.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (ChildrenOf(kx).size() < 2 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(ChildrenOf(kx).size(), 2u);
  ::kill(kx, SIGKILL);
  ASSERT_EQ(::waitpid(kx, nullptr, 0), kx);
  ExpectNothingLeft();
}

}  // namespace
