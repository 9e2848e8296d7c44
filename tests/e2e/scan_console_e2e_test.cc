// What the operator sees and gets from a scan, over the real executable:
// targets that cannot be scanned, a report or a database that cannot be
// written, two scans on one result folder, scans interrupted while counting
// and while scanning, and the console on a pipe and on terminals of 40 and
// 80 columns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/text_table.h"
#include "kx_layout.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::Env;
using kx::testing::Outcome;
using kx::testing::RunOptions;
using kx::testing::StartedProgram;
using std::chrono::milliseconds;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The row counts of the result database and its summary's file count; -1
// for what cannot be read.
struct Stored {
  int64_t rows = -1;
  int64_t summaries = -1;
  int64_t files = -1;
};

Stored ReadStored(const fs::path& db_path) {
  Stored s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto number = [&](const char* sql) {
      int64_t n = -1;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
      return n;
    };
    s.rows = number("SELECT (SELECT count(*) FROM tbl_b) + (SELECT count(*) FROM tbl_s)");
    s.summaries = number("SELECT count(*) FROM tbl_summary");
    s.files = number("SELECT fcount FROM tbl_summary");
  }
  sqlite3_close(db);
  return s;
}

// A terminal, as far as the progress line needs one: what stays on screen
// once `bytes` went to a terminal `columns` wide (ONLCR on, colour codes
// skipped), and whether a line of the progress bar ever passed the width.
struct Screen {
  std::vector<std::string> rows;
  size_t widest_bar = 0;  // widest stretch that holds a progress bar
  size_t bar_rows = 0;    // rows left holding a progress bar
};

const std::regex kBar(R"(\|[#-]{10}\|)");

Screen Show(const std::string& bytes, size_t columns) {
  Screen s;
  std::vector<std::vector<std::string>> cells(1);
  size_t row = 0, col = 0;
  auto put = [&](const std::string& glyph) {
    const size_t w = kx::cli::DisplayWidth(glyph);
    if (col + w > columns) {
      ++row;
      col = 0;
    }
    if (cells.size() <= row) cells.resize(row + 1);
    if (cells[row].size() < col + w) cells[row].resize(col + w, " ");
    cells[row][col] = glyph;
    if (w == 2) cells[row][col + 1] = "";
    col += w;
  };
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[i]))) ++i;
      ++i;
    } else if (c == '\r') {
      col = 0, ++i;
    } else if (c == '\n') {
      ++row, ++i;
      if (cells.size() <= row) cells.resize(row + 1);
    } else if (c == '\b') {
      col = col > 0 ? col - 1 : 0, ++i;
    } else if (c < 0x20) {
      ++i;
    } else {
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      put(bytes.substr(i, len));
      i += len;
    }
  }
  for (const auto& r : cells) {
    std::string text;
    for (const auto& g : r) text += g;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (std::regex_search(text, kBar)) ++s.bar_rows;
    s.rows.push_back(text);
  }
  // Each stretch between carriage returns and line feeds starts at column 0.
  std::string stretch;
  for (char c : bytes + "\n") {
    if (c == '\r' || c == '\n') {
      if (std::regex_search(stretch, kBar)) s.widest_bar = std::max(s.widest_bar, kx::cli::DisplayWidth(stretch));
      stretch.clear();
    } else {
      stretch.push_back(c);
    }
  }
  return s;
}

std::string Join(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

class ScanConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // A PHP "decoder" that takes its time, so that a scan of a few files
    // lasts long enough to be watched, interrupted or run into.
    slow_decoder_ = (dir_ / "slow-decoder").string();
    std::ofstream(slow_decoder_) << "#!/bin/sh\nsleep 0.2\ncat \"$1\"\n";
    fs::permissions(slow_decoder_, fs::perms::owner_all);
  }

  Env BaseEnv(bool slow = false) const {
    Env env = kx::testing::KxLayout::OfflineEnv();
    if (slow) env["KXB_DECODER_PHP"] = slow_decoder_;
    return env;
  }
  Outcome Kx(const std::vector<std::string>& args, const Env& env, const RunOptions& options = {}) {
    return kx::testing::RunProgram(exe_, args, env, (dir_ / "work").string(), options);
  }
  std::unique_ptr<StartedProgram> Start(const std::vector<std::string>& args, const Env& env) {
    return std::make_unique<StartedProgram>(exe_, args, env, (dir_ / "work").string(), RunOptions{});
  }

  // `n` webshells under www/<folder>.
  std::string Shells(const std::string& folder, int n) {
    fs::create_directories(dir_ / "www" / folder);
    for (int i = 0; i < n; ++i) {
      std::ofstream(dir_ / "www" / folder / ("s" + std::to_string(i) + ".php"))
          << "<?php @eval($_POST['cmd" << i << "']);?>\n";
    }
    return (dir_ / "www" / folder).string();
  }
  Stored Db() const { return ReadStored(dir_ / "app" / "data.db"); }

  kx::testing::KxLayout layout_{KX_BINARY, "kx-console"};
  const fs::path& dir_ = layout_.dir();
  const std::string& exe_ = layout_.exe();
  std::string slow_decoder_;
};

TEST_F(ScanConsole, TargetsThatCannotBeScannedAreErrorsAndTheOthersAreScanned) {
  const std::string shells = Shells("real", 2);
  fs::create_directory_symlink(shells, dir_ / "www" / "link");
  struct Case {
    std::string target;
    std::string why;
  } cases[] = {
      {(dir_ / "www" / "nowhere").string(), "No such file or directory"},
      {(dir_ / "www" / "link").string(), "a symbolic link, not followed"},
      {"-output", "No such file or directory"},  // an option after a target is a target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Outcome r = Kx({"scan", shells, c.target}, BaseEnv());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "[!] target " + c.target + " could not be scanned: " + c.why + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[!] 1 target(s) could not be scanned\n")) << r.out;
    EXPECT_TRUE(Has(r.err, "[WARN] [main:scan] target " + c.target + ": " + c.why)) << r.err;
    const Stored s = Db();
    EXPECT_EQ(s.rows, 2) << "the other target is scanned and stored";
    EXPECT_EQ(s.files, 2);
  }
}

TEST_F(ScanConsole, ReportOrDatabaseThatCannotBeWrittenEndsWithOne) {
  const std::string shells = Shells("many", 150);
  Outcome r = Kx({"scan", "-output", (dir_ / "missing").string(), shells}, BaseEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "[!] the report could not be written to " + (dir_ / "missing" / "result.csv").string()))
      << r.out;
  EXPECT_EQ(Db().rows, 150);

  // A database that stops growing part way (a full disk, or the file taken
  // away underneath) fails the scan.
  RunOptions small_disk;
  small_disk.file_size_limit = 20 * 1024;
  r = Kx({"scan", shells}, BaseEnv(), small_disk);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[!] the result database could not be written, the stored results are incomplete: ")) << r.out;
}

TEST_F(ScanConsole, SecondScanOnTheResultFolderIsRefusedAndTheFirstKeepsItsRows) {
  const std::string shells = Shells("slow", 20);
  auto first = Start({"scan", shells}, BaseEnv(true));
  ASSERT_TRUE(first->WaitForOutput("[*] start scanning at ", milliseconds(10000))) << first->OutSoFar();

  Outcome second = Kx({"scan", Shells("other", 1)}, BaseEnv());
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_TRUE(Has(second.out, "[!] another scan is using the result folder " + (dir_ / "app").string() +
                                  ", try again when it has finished\n"))
      << second.out;
  EXPECT_LT(second.took, milliseconds(5000));

  Outcome r = first->Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.err, "readonly")) << r.err;
  const Stored s = Db();
  EXPECT_EQ(s.rows, 20) << "nothing lost";
  EXPECT_EQ(s.files, 20);
}

const char kCongratulation[] = "congratulations";

TEST_F(ScanConsole, InterruptStopsTheWalkAndKeepsWhatWasScanned) {
  const std::string shells = Shells("slow", 30);
  struct Case {
    int sig;
    std::string told;
  } cases[] = {
      {SIGINT, "[!] interrupted: the scan stops after the files in hand, press again to quit at once\n"},
      // Nothing is pressed to send SIGTERM.
      {SIGTERM, "[!] terminated: the scan stops after the files in hand\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    auto scan = Start({"scan", shells}, BaseEnv(true));
    ASSERT_TRUE(scan->WaitForOutput("[*] start scanning at ", milliseconds(10000))) << scan->OutSoFar();
    std::this_thread::sleep_for(milliseconds(700));
    const auto signalled = std::chrono::steady_clock::now();
    scan->Signal(c.sig);
    Outcome r = scan->Finish();
    EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, milliseconds(3000)) << "the walk stopped";
    EXPECT_TRUE(Has(r.out, c.told)) << r.out;
    EXPECT_EQ(Has(r.out, "press again"), c.sig == SIGINT) << r.out;
    const Stored s = Db();
    ASSERT_EQ(s.summaries, 1) << "the summary row is written";
    EXPECT_GT(s.files, 0);
    EXPECT_LT(s.files, 30);
    EXPECT_EQ(s.rows, s.files) << "every file scanned is stored, and only those are counted";
    EXPECT_TRUE(Has(r.out, "[!] the scan was interrupted: " + std::to_string(s.files) + " of 30 files scanned"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "|   TYPE   |")) << "the summary is shown";
  }
}

// What was not scanned is not known to be clean: an interrupted scan that
// has found nothing so far shows its table but never congratulates.
TEST_F(ScanConsole, InterruptedScanThatFoundNothingIsNotCalledClean) {
  fs::create_directories(dir_ / "www" / "clean");
  for (int i = 0; i < 30; ++i) std::ofstream(dir_ / "www" / "clean" / (std::to_string(i) + ".php")) << "<?php echo 1;";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto scan = Start({"scan", (dir_ / "www" / "clean").string()}, BaseEnv(true));
    ASSERT_TRUE(scan->WaitForOutput("[*] start scanning at ", milliseconds(10000))) << scan->OutSoFar();
    std::this_thread::sleep_for(milliseconds(700));
    scan->Signal(sig);
    Outcome r = scan->Finish();
    EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "|   TYPE   |")) << r.out;
    EXPECT_TRUE(Has(r.out, "[!] the scan was interrupted: ")) << r.out;
    EXPECT_FALSE(Has(r.out, kCongratulation)) << r.out;
  }
}

// A signal while the files are counted ends the count at its next entry,
// not at the end of the target: the machine's whole tree takes seconds to
// count, the stop a moment.
TEST_F(ScanConsole, InterruptDuringTheCountEndsItAtOnce) {
  auto scan = Start({"scan", "/"}, BaseEnv());
  ASSERT_TRUE(scan->WaitForOutput("[*] start prescanning at ", milliseconds(10000))) << scan->OutSoFar();
  std::this_thread::sleep_for(milliseconds(200));
  if (Has(scan->OutSoFar(), "[*] start scanning at ")) GTEST_SKIP() << "this machine counted / within 200 ms";
  const auto signalled = std::chrono::steady_clock::now();
  scan->Signal(SIGINT);
  Outcome r = scan->Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, milliseconds(2000)) << "the count went on";
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[!] the scan was interrupted while the files were counted, before any was scanned\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, kCongratulation)) << r.out;
  EXPECT_EQ(Db().files, 0) << "nothing was scanned";
}

TEST_F(ScanConsole, PipeGetsPlainLinesOnly) {
  const std::string shells = Shells("slow", 8);
  Outcome r = Kx({"scan", shells}, BaseEnv(true));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "\r")) << ::testing::PrintToString(r.out);
  EXPECT_FALSE(Has(r.out, "\b")) << ::testing::PrintToString(r.out);
  EXPECT_FALSE(Has(r.out, "\x1b")) << ::testing::PrintToString(r.out);
  const std::regex final_line(R"(\n\|##########\| 8/8 100% \[elapsed: [^\n]* iters/sec\]\n)");
  EXPECT_TRUE(std::regex_search(r.out, final_line)) << r.out;
}

TEST_F(ScanConsole, TerminalGetsOneProgressLineThatFitsAndNeverHoldsALogLine) {
  const std::string shells = Shells("slow", 8);
  struct Case {
    unsigned short columns;
    Env extra;
    std::vector<std::string> flags;
    bool colour;
  } cases[] = {
      {40, {}, {}, true},
      {80, {{"NO_COLOR", "1"}}, {}, false},
      // Debug lines arrive every second on the same terminal while the
      // progress line is drawn.
      {40, {{"NO_COLOR", "yes"}}, {"-level", "debug"}, false},
      {40, {{"KX_LANG", "zh-CN"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + " " + std::to_string(c.columns) + " columns");
    Env env = BaseEnv(true);
    env["TERM"] = "xterm";
    for (const auto& [k, v] : c.extra) env[k] = v;
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"scan", shells});
    RunOptions terminal;
    terminal.columns = c.columns;
    Outcome r = Kx(args, env, terminal);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Has(r.out, "\x1b["), c.colour) << ::testing::PrintToString(r.out);
    const Screen screen = Show(r.out, c.columns);
    EXPECT_GT(screen.widest_bar, 0u) << "the progress line was drawn";
    EXPECT_LT(screen.widest_bar, c.columns) << "and never reached the last column";
    EXPECT_EQ(screen.bar_rows, 1u) << "one progress line, redrawn in place:\n" << Join(screen.rows);
    for (const auto& row : screen.rows) {
      EXPECT_FALSE(std::regex_search(row, kBar) && Has(row, "[DEBUG]")) << "a log line on the progress line: " << row;
    }
    EXPECT_TRUE(std::any_of(screen.rows.begin(), screen.rows.end(), [](const std::string& row) {
      return row.starts_with("|##########| 8/8 100%");
    })) << Join(screen.rows);
  }
}

}  // namespace
