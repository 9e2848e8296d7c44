// The scan command end to end: the kx executable, copied into a temporary
// layout (the result database and the configuration go beside it), scans a
// generated web tree; the test reads what it printed, the result database
// with SQLite, and the CSV report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/text_table.h"
#include "fake_http_server.h"
#include "files.h"
#include "kx_layout.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::Env;
using kx::testing::FakeHttpServer;
using kx::testing::HttpReply;
using kx::testing::Outcome;
using kx::testing::ReadFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Row {
  int64_t id = 0;
  std::string path;
  std::string md5;
  std::string description;
};

struct Summary {
  int64_t rows = 0;  // number of summary rows
  int64_t bcount = -1, wcount = -1, scount = -1, fcount = -1, seconds = -1;
  int64_t start = 0, end = 0;
  bool cloud = true;
  std::string rulever, appver;
};

struct Store {
  bool ok = false;
  std::vector<Row> black, susp;
  Summary summary;
};

// Reads the result database as any SQLite client would.
Store ReadStore(const fs::path& path) {
  Store s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return s;
  }
  auto rows = [&](const char* table, std::vector<Row>& out) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT id, filepath, md5hash, description FROM ") + table + " ORDER BY id";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3)});
    }
    sqlite3_finalize(st);
    return true;
  };
  bool ok = rows("tbl_b", s.black) && rows("tbl_s", s.susp);
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "SELECT bcount, wcount, scount, cloudvalid, fcount, size, starttime, endtime, "
                                "rulever, appver FROM tbl_summary",
                                -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Summary& m = s.summary;
      ++m.rows;
      m.bcount = sqlite3_column_int64(st, 0);
      m.wcount = sqlite3_column_int64(st, 1);
      m.scount = sqlite3_column_int64(st, 2);
      m.cloud = sqlite3_column_int64(st, 3) != 0;
      m.fcount = sqlite3_column_int64(st, 4);
      m.seconds = sqlite3_column_int64(st, 5);
      m.start = sqlite3_column_int64(st, 6);
      m.end = sqlite3_column_int64(st, 7);
      auto t8 = sqlite3_column_text(st, 8), t9 = sqlite3_column_text(st, 9);
      m.rulever = t8 ? reinterpret_cast<const char*>(t8) : "";
      m.appver = t9 ? reinterpret_cast<const char*>(t9) : "";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  s.ok = ok;
  return s;
}

const char kBOM[] = "\xEF\xBB\xBF";
const char kCsvHeader[] = "序号,类型,路径\n";
const char kNothingFound[] = "[*] none webshell was found, congratulations! keep going!\n";
const char kSaved[] = "[*] detail result save to result.csv in current directory\n";
const char kNoCloud[] =
    "[*] cloud service is not valid, check you network, result will show confirmed webshell only!\n";
const char kDeepNotice[] = "[*] deep scan mode is activated, the scanning speed is slow, please be patient";

// Content any webshell rule set flags, and content none should.
const char kEvalShell[] = "<?php @eval($_POST['cmd']);?>\n";
const char kBenignPhp[] = "<?php\n// front page\necho 'hello ' . htmlspecialchars('world');\n";

class ScanBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = std::make_unique<kx::testing::KxLayout>(KX_BINARY, "kx-scan");
    dir_ = layout_->dir();
    exe_ = layout_->exe();
  }
  void TearDown() override { layout_.reset(); }

  static Env BaseEnv() { return kx::testing::KxLayout::OfflineEnv(); }

  Outcome Kx(const std::vector<std::string>& args, const Env& env = BaseEnv()) {
    return kx::testing::RunProgram(exe_, args, env, (dir_ / "work").string());
  }

  void Put(const std::string& rel, const std::string& content) {
    const fs::path p = dir_ / "www" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Www(const std::string& rel = "") const { return (dir_ / "www" / rel).lexically_normal().string(); }

  // A small web root: one shell, clean scripts, a text file.
  void MakeTree() {
    Put("shell.php", kEvalShell);
    Put("index.php", kBenignPhp);
    Put("inc/lib.php", "<?php\nfunction add($a, $b) { return $a + $b; }\n");
    Put("inc/readme.txt", "nothing to see\n");
  }

  std::unique_ptr<kx::testing::KxLayout> layout_;
  fs::path dir_;
  std::string exe_;
};

std::set<std::string> Paths(const std::vector<Row>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.path);
  return out;
}

// The body rows of the summary table, as "<word>|<n>|<n>".
std::vector<std::string> TableRows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  static const std::regex row(R"(^\| *([^|]*?) *\| *([^|]*?) *\| *(\d+) *\|$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) rows.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
  }
  return rows;
}

TEST_F(ScanBinary, ScanStoresTheVerdictsAndReportsThem) {
  MakeTree();
  Outcome r = Kx({"scan", Www()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // What the operator reads, in order, without colour codes on a pipe.
  EXPECT_FALSE(Has(r.out, "\x1b[")) << "no colour codes when standard output is not a terminal";
  std::vector<std::string> in_order = {"{1.8.3 kx#linux-amd64.", "https://", "[*] start prescanning at ",
                                       "[*] start scanning at ", "4/4 100%", "|   TYPE   |"};
  size_t at = 0;
  for (const auto& part : in_order) {
    size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " after " << at << " in\n" << r.out;
    at = found;
  }
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[\*\] start scanning at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
      << r.out;
  EXPECT_TRUE(Has(r.err, "cloud invalid error: cloud invalid")) << r.err;

  // The database: black and suspicious rows, one summary row that counts them.
  Store s = ReadStore(dir_ / "app" / "data.db");
  ASSERT_TRUE(s.ok);
  std::set<std::string> flagged = Paths(s.black);
  flagged.merge(Paths(s.susp));
  EXPECT_TRUE(flagged.count(Www("shell.php"))) << "the eval shell is black or suspicious";
  EXPECT_FALSE(flagged.count(Www("index.php")));
  EXPECT_FALSE(flagged.count(Www("inc/readme.txt")));
  for (const auto& row : s.black) EXPECT_EQ(row.md5.size(), 32u) << row.path;

  ASSERT_EQ(s.summary.rows, 1);
  EXPECT_EQ(s.summary.bcount, static_cast<int64_t>(s.black.size()));
  EXPECT_EQ(s.summary.scount, static_cast<int64_t>(s.susp.size()));
  EXPECT_EQ(s.summary.bcount + s.summary.scount + s.summary.wcount, 4) << "every file has a verdict";
  EXPECT_EQ(s.summary.fcount, 4);
  EXPECT_FALSE(s.summary.cloud);
  EXPECT_GE(s.summary.seconds, 0);
  EXPECT_LE(s.summary.seconds, r.took.count() / 1000 + 1);
  EXPECT_GT(s.summary.start, 1'600'000'000);
  EXPECT_LE(s.summary.start, s.summary.end);
  const std::string rule_version = ReadFile(std::string(KX_SOURCE_DIR) + "/resources/VERSION");
  EXPECT_FALSE(s.summary.rulever.empty());
  EXPECT_TRUE(rule_version.starts_with(s.summary.rulever)) << s.summary.rulever << " vs " << rule_version;
  EXPECT_TRUE(s.summary.appver.starts_with("1.8.3 kx#linux-amd64.")) << s.summary.appver;

  // The table shows the same counts.
  const int64_t b = s.summary.bcount, n = s.summary.scount;
  EXPECT_EQ(TableRows(r.out),
            (std::vector<std::string>{"BLACK|0|" + std::to_string(b), "SUSPIOUS|0|" + std::to_string(n),
                                      "|TOTAL|" + std::to_string(b + n)}))
      << r.out;

  // Without the cloud service the report holds the black rows only, numbered
  // in database order.
  EXPECT_TRUE(Has(r.out, std::string(kSaved) + kNoCloud)) << r.out;
  std::string want = std::string(kBOM) + kCsvHeader;
  int number = 1;
  for (const auto& row : s.black) want += std::to_string(number++) + "," + row.description + "," + row.path + "\n";
  EXPECT_EQ(ReadFile((dir_ / "app" / "result.csv").string()), want);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "result.csv"));

  // The next scan starts the database afresh.
  fs::create_directories(dir_ / "empty");
  Outcome again = Kx({"scan", (dir_ / "empty").string()});
  EXPECT_EQ(again.status, 0);
  Store fresh = ReadStore(dir_ / "app" / "data.db");
  EXPECT_TRUE(fresh.black.empty() && fresh.susp.empty());
  EXPECT_EQ(fresh.summary.rows, 1);
  EXPECT_EQ(fresh.summary.fcount, 0);
}

TEST_F(ScanBinary, NothingFoundIsCongratulatedAndWritesNoReport) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    bool progress;
    int64_t files;
  } cases[] = {
      {"no target at all", {}, false, 0},
      {"a clean tree", {"clean"}, true, 2},
  };
  Put("clean/index.php", kBenignPhp);
  Put("clean/style.txt", "body {}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"scan"};
    for (const auto& t : c.targets) args.push_back(Www(t));
    Outcome r = Kx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(std::string(kNothingFound) + "\n\n")) << r.out;
    EXPECT_EQ(Has(r.out, "iters/sec"), c.progress) << r.out;
    EXPECT_EQ(TableRows(r.out), (std::vector<std::string>{"BLACK|0|0", "SUSPIOUS|0|0", "|TOTAL|0"})) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "app" / "result.csv"));
    Store s = ReadStore(dir_ / "app" / "data.db");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.summary.rows, 1);
    EXPECT_EQ(s.summary.bcount + s.summary.scount, 0);
    EXPECT_EQ(s.summary.fcount, c.files);
  }
}

// The report of an earlier scan does not outlive it: a scan that writes no
// report removes the one left in its output folder, when that is kx's own
// and not reached through a link.
TEST_F(ScanBinary, CleanScanRemovesTheEarlierReportOnly) {
  const fs::path csv = dir_ / "app" / "result.csv";
  const fs::path elsewhere = dir_ / "elsewhere.csv";
  const std::string own = std::string(kBOM) + kCsvHeader + "1,black,/old/shell.php\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool removed;
  } cases[] = {
      {"the report of the scan before", [&] { kx::testing::WriteFile(csv, own); }, true},
      {"the operator's own file", [&] { kx::testing::WriteFile(csv, "name,size\n"); }, false},
      {"a link to a report elsewhere",
       [&] {
         kx::testing::WriteFile(elsewhere, own);
         fs::create_symlink(elsewhere, csv);
       },
       false},
  };
  Put("clean/index.php", kBenignPhp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(csv);
    fs::remove(elsewhere);
    c.plant();
    Outcome r = Kx({"scan", Www("clean")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, kNothingFound)) << r.out;
    EXPECT_EQ(fs::exists(fs::symlink_status(csv)), !c.removed);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ReadFile(elsewhere.string()), own);
    }
  }

  // End to end: a scan that finds a shell, then a clean one.
  fs::remove(csv);
  Put("dirty/shell.php", kEvalShell);
  Outcome r = Kx({"scan", Www("dirty")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ReadFile(csv.string()).starts_with(std::string(kBOM) + kCsvHeader)) << r.out;
  r = Kx({"scan", Www("clean")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(csv));
}

TEST_F(ScanBinary, OutputFolderOfTheReport) {
  MakeTree();
  Put("more/b.php", kEvalShell);
  const auto black_rows = [&] { return ReadStore(dir_ / "app" / "data.db").black.size(); };

  fs::create_directories(dir_ / "out");
  Outcome r = Kx({"scan", "-output", (dir_ / "out").string(), Www()});
  ASSERT_EQ(r.status, 0) << r.err;
  if (black_rows() == 0) GTEST_SKIP() << "the rule set judges the eval shell suspicious only";
  EXPECT_TRUE(ReadFile((dir_ / "out" / "result.csv").string()).starts_with(std::string(kBOM) + kCsvHeader + "1,"));
  EXPECT_FALSE(fs::exists(dir_ / "app" / "result.csv"));
  EXPECT_TRUE(Has(r.out, kSaved)) << "the same words whatever the folder";

  // A relative folder is taken from the working folder.
  fs::create_directories(dir_ / "work" / "rel");
  r = Kx({"scan", "-output=rel", Www()});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "work" / "rel" / "result.csv"));

  // A missing folder: the database is complete, the report error is logged
  // (also for the black-only report: the operator was told it was saved),
  // and the operator is told that the report is not there.
  r = Kx({"scan", "-output", (dir_ / "missing").string(), Www()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "[ERROR]") && Has(r.err, (dir_ / "missing" / "result.csv").string())) << r.err;
  EXPECT_TRUE(Has(r.out, "[!] the report could not be written to " + (dir_ / "missing" / "result.csv").string() + ": "))
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(ReadStore(dir_ / "app" / "data.db").summary.rows, 1);

  // Options after the first target are further targets: "-output" is one
  // that does not exist, and says so.
  r = Kx({"scan", Www("more"), "-output", (dir_ / "out2").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "[!] target -output could not be scanned: No such file or directory")) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "app" / "result.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
  EXPECT_EQ(ReadStore(dir_ / "app" / "data.db").summary.fcount, 1);
}

TEST_F(ScanBinary, DeepModeByCommandAndOption) {
  Put("a.php", kBenignPhp);
  struct Case {
    std::vector<std::string> args;
    bool deep;
  } cases[] = {
      {{"scan"}, false},
      {{"scan", "-deep"}, true},
      {{"deepscan"}, true},
      {{"deepscan", "-deep=false"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(Www());
    Outcome r = Kx(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(Has(r.out, kDeepNotice), c.deep) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Has(r.out, kNothingFound));
  }
}

// The configuration file is never taken through a link: the scan logs it,
// runs with the default exclusions (so a shell in a .css file is not
// scanned), creates nothing where the link points and reads nothing there.
TEST_F(ScanBinary, ConfigurationLinkIsNotFollowed) {
  Put("shell.css", kEvalShell);
  const fs::path config = dir_ / "app" / "kx.yml";
  const fs::path planted = dir_ / "planted";
  fs::create_directories(planted);
  struct Case {
    const char* name;
    const char* target_text;  // nullptr: a dangling link
  } cases[] = {
      {"dangling link", nullptr},
      {"link to a file that includes .css", "include: [.css]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = planted / "kx.yml";
    fs::remove(target);
    fs::remove(config);
    if (c.target_text != nullptr) std::ofstream(target) << c.target_text;
    fs::create_symlink(target, config);
    Outcome r = Kx({"scan", Www()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "[ERROR] config " + config.string() + " is a symbolic link, not followed")) << r.err;
    EXPECT_TRUE(Has(r.out, kNothingFound)) << r.out;
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(fs::exists(target), c.target_text != nullptr) << "the link's target was created";
    if (c.target_text != nullptr) {
      EXPECT_EQ(ReadFile(target.string()), c.target_text);
    }
  }
}

TEST_F(ScanBinary, ResultDatabaseThatCannotBeMadeEndsWithOne) {
  MakeTree();
  fs::create_directories(dir_ / "app" / "data.db" / "in-the-way");
  Outcome r = Kx({"scan", Www()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "[main:scan] NewSQLiteWrite " + (dir_ / "app" / "data.db").string() + " error: ")) << r.err;
  EXPECT_FALSE(Has(r.out, "TYPE")) << "no summary";
  EXPECT_FALSE(fs::exists(dir_ / "app" / "result.csv"));
}

TEST_F(ScanBinary, VersionNotice) {
  struct Case {
    HttpReply reply;
    bool notice;
    bool warned;
  } cases[] = {
      {HttpReply::Text(200, R"({"version": "9.9.9"})"), true, false},
      {HttpReply::Text(200, R"({"version": "1.8.3"})"), false, false},
      {HttpReply::Text(404, R"({"version": "9.9.9"})"), false, true},
      {HttpReply::Text(200, "no version here"), false, true},
  };
  for (const auto& c : cases) {
    auto server = FakeHttpServer::Always(c.reply, FakeHttpServer::Tls::kOn);
    Env env = BaseEnv();
    env["KX_CLOUD_DOMAIN"] = server->base_url();
    env["SSL_CERT_FILE"] = server->ca_file();
    Outcome r = Kx({"scan"}, env);
    SCOPED_TRACE(c.reply.body);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Has(r.out,
                  "[!] found new version, you can update to 9.9.9\n"
                  "\t update this program by 'update' commond, more details see usage 'kx help'\n"),
              c.notice)
        << r.out;
    EXPECT_EQ(Has(r.err, "[!] scandir check new version failed"), c.warned) << r.err;
    auto reqs = server->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].target, "/v2/version");
  }
}

// The device identifier and file data never cross the network in clear: a
// cloud address that is not HTTPS is not called at all, the operator is told
// why, and the scan judges as when the service is unreachable.
TEST_F(ScanBinary, PlainCloudAddressIsNeverCalled) {
  MakeTree();
  auto plain = FakeHttpServer::Always(HttpReply::Text(200, R"({"version": "9.9.9", "app": "2.1"})"));
  const std::string port = std::to_string(plain->port());
  struct Case {
    std::string domain;
    bool refused;
  } cases[] = {
      {plain->base_url(), true},
      {"HTTP://127.0.0.1:" + port, true},
      {"https://127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Env env = BaseEnv();
    env["KX_CLOUD_DOMAIN"] = c.domain;
    Outcome r = Kx({"scan", Www()}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Has(r.out, "[!] " + c.domain + " is not an HTTPS address: kx sends nothing to it in this run\n"),
              c.refused)
        << r.out;
    EXPECT_EQ(Has(r.out, "[*] asking the cloud service at "), !c.refused) << r.out;
    EXPECT_TRUE(Has(r.out, "[*] start scanning at ")) << r.out;
    Store s = ReadStore(dir_ / "app" / "data.db");
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(s.summary.cloud);
    EXPECT_EQ(s.summary.fcount, 4);
    EXPECT_EQ(Has(r.out, kNoCloud), s.black.size() + s.susp.size() > 0) << r.out;
  }
  EXPECT_EQ(plain->request_count(), 0u);
}

// A service that takes the connection and never answers holds the start of
// a scan: the operator is told so before the wait begins.
TEST_F(ScanBinary, WaitForTheCloudServiceIsAnnouncedFirst) {
  HttpReply silent;
  silent.mode = HttpReply::Mode::kNeverAnswer;
  auto server = FakeHttpServer::Always(silent, FakeHttpServer::Tls::kOn);
  Env env = BaseEnv();
  env["KX_CLOUD_DOMAIN"] = server->base_url();
  env["SSL_CERT_FILE"] = server->ca_file();
  const std::string line = "[*] asking the cloud service at " + server->base_url() +
                           "; one that does not answer holds the start for up to 20 seconds\n";
  kx::testing::StartedProgram kx(exe_, {"scan"}, env, (dir_ / "work").string(), kx::testing::RunOptions{});
  ASSERT_TRUE(kx.WaitForOutput(line, std::chrono::seconds(8))) << kx.OutSoFar();
  // The line came first; the query is then held by the service while the
  // scan has not started.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->request_count() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/v2/version");
  EXPECT_FALSE(kx.WaitForOutput("[*] start prescanning at ", std::chrono::seconds(1))) << kx.OutSoFar();
  kx.Signal(SIGKILL);
  kx.Finish();
}

TEST_F(ScanBinary, ChineseSummaryStaysAligned) {
  MakeTree();
  Env env = BaseEnv();
  env["KX_LANG"] = "zh-CN";
  Outcome r = Kx({"scan", Www()}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "[*] 开始扫描 ")) << r.out;
  EXPECT_TRUE(Has(r.out, "| 类型 | 深度扫描 | 数量 |")) << r.out;
  std::vector<std::string> table;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("+") || line.starts_with("|")) {
      if (line.starts_with("|#") || line.starts_with("|-")) continue;  // progress bar
      table.push_back(line);
    }
  }
  ASSERT_EQ(table.size(), 8u) << r.out;
  for (const auto& line : table) EXPECT_EQ(kx::cli::DisplayWidth(line), kx::cli::DisplayWidth(table[0])) << line;
  EXPECT_TRUE(Has(r.out, "后门") && Has(r.out, "疑似") && Has(r.out, "总计"));
}

// The engine writes into pipes of child programs: a reader that went away
// must not kill the scan. Standard output is such a pipe here.
TEST_F(ScanBinary, ClosedOutputPipeDoesNotEndTheScan) {
  MakeTree();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  Env env = BaseEnv();
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string www = Www();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it, whatever the test runner ignores
    ::dup2(p[1], 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    if (::chdir((dir_ / "work").c_str()) != 0) ::_exit(126);
    const char* argv[] = {exe_.c_str(), "scan", www.c_str(), nullptr};
    ::execve(exe_.c_str(), const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadStore(dir_ / "app" / "data.db").summary.fcount, 4);
}

}  // namespace
