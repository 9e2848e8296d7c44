// The scan's console output: progress line, renderer, spinner, summary table
// and the closing messages with the choice of the CSV report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "cli/console.h"
#include "cli/i18n.h"
#include "cli/progress.h"
#include "cli/scan_command.h"
#include "cli/text_table.h"
#include "store/sqlite_db.h"

namespace kx::cli {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationText, Forms) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {1'000'000, "1ms"},
      {1'262'670, "1.26267ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {12'503'112'000, "12.503112s"},
      {65'000'000'000, "1m5s"},
      {3'605'000'000'000, "1h0m5s"},
      {3'600'000'000'000, "1h0m0s"},
      {90'061'000'000'001, "25h1m1.000000001s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(FormatProgressBar, Lines) {
  struct Case {
    uint64_t planned, processed;
    nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {1000, 300, milliseconds(12500), "|###-------| 300/1000  30% [elapsed: 12.5s left: 29s, 24.00 iters/sec]"},
      {7, 0, seconds(2), "|----------| 0/7   0% [elapsed: 2s left: 0s,  0.00 iters/sec]"},
      // The ratio is taken first: 29/100*100 cuts to 28, and 2.9 cells to 2.
      {100, 29, seconds(1), "|##--------| 29/100  28% [elapsed: 1s left: 2s, 29.00 iters/sec]"},
      {3, 3, seconds(3), "|##########| 3/3 100% [elapsed: 3s left: 0s,  1.00 iters/sec]"},
      {10, 5, seconds(100), "|#####-----| 5/10  50% [elapsed: 1m40s left: 1m40s,  0.05 iters/sec]"},
      // Past the plan, nothing planned, no time yet: clamped, never garbage.
      {5, 8, seconds(4), "|##########| 8/5 100% [elapsed: 4s left: 0s,  2.00 iters/sec]"},
      {0, 0, seconds(1), "|----------| 0/0   0% [elapsed: 1s left: 0s,  0.00 iters/sec]"},
      {0, 4, seconds(1), "|##########| 4/0 100% [elapsed: 1s left: 0s,  4.00 iters/sec]"},
      {10, 0, nanoseconds(0), "|----------| 0/10   0% [elapsed: 0s left: 0s,  0.00 iters/sec]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgressBar(c.planned, c.processed, c.elapsed), c.want) << c.planned << "/" << c.processed;
  }
}

TEST(LineRenderer, OverwritesTheLastLine) {
  std::string out;
  int syncs = 0;
  LineRenderer render = MakeRendererFunc(
      [&](std::string_view text) {
        out = std::string(text);  // one write per line
        return Error();
      },
      [&] { ++syncs; });
  EXPECT_TRUE(render(std::string(60, 'a')).ok());
  EXPECT_EQ(out, "\r" + std::string(60, 'a'));
  EXPECT_TRUE(render(std::string(55, 'b')).ok());
  EXPECT_EQ(out, "\r" + std::string(55, 'b') + std::string(5, ' '));
  EXPECT_TRUE(render(std::string(58, 'c')).ok());
  EXPECT_EQ(out, "\r" + std::string(58, 'c')) << "measured against the last line, not the longest";
  EXPECT_EQ(syncs, 3);

  LineRenderer failing = MakeRendererFunc([](std::string_view) { return Error::New("broken pipe"); });
  EXPECT_EQ(failing("x").Text(), "broken pipe");
}

TEST(FitToWidth, DropsWholeWordsFromTheEnd) {
  const std::string line = "|###-------| 30000/100000  30% [elapsed: 1m12.503112s left: 2m49s, 416.67 iters/sec]";
  struct Case {
    size_t columns;
    std::string want;
  } cases[] = {
      {0, line},    // width unknown
      {200, line},  // fits
      {line.size(), line},
      {79, "|###-------| 30000/100000  30% [elapsed: 1m12.503112s left: 2m49s"},
      {60, "|###-------| 30000/100000  30% [elapsed: 1m12.503112s"},
      {39, "|###-------| 30000/100000  30%"},
      {20, "|###-------|"},  // no field fits: whole words
      {8, "|###----"},       // one word too long: cut
  };
  for (const auto& c : cases) {
    const std::string got = FitToWidth(line, c.columns);
    EXPECT_EQ(got, c.want) << c.columns;
    if (c.columns > 0) {
      EXPECT_LE(DisplayWidth(got), c.columns);
    }
  }
  // Columns, not bytes: "µ" is two bytes and one column.
  EXPECT_EQ(FitToWidth("|----------| 0/7 [elapsed: 512.3µs", 34), "|----------| 0/7 [elapsed: 512.3µs");
  EXPECT_EQ(FitToWidth("中文中文", 5), "中文");
}

TEST(LineRenderer, FitsTheLineToTheTerminalAndPadsByColumns) {
  std::string out;
  size_t columns = 80;
  LineRenderer render = MakeRendererFunc(
      [&](std::string_view text) {
        out = std::string(text);
        return Error();
      },
      {}, [&] { return columns; });
  const std::string line = "|###-------| 30000/100000  30% [elapsed: 1m12.503112s left: 2m49s, 416.67 iters/sec]";
  (void)render(line);
  const std::string fitted = "|###-------| 30000/100000  30% [elapsed: 1m12.503112s left: 2m49s";
  EXPECT_EQ(out, "\r" + fitted) << "79 columns at most";
  columns = 40;  // the terminal was made narrower
  (void)render(line);
  const std::string short_line = "|###-------| 30000/100000  30%";
  EXPECT_EQ(out, "\r" + short_line + std::string(fitted.size() - short_line.size(), ' '));
  columns = 0;
  (void)render("|##########| 1/1 100% [elapsed: 1µs");
  EXPECT_EQ(out, "\r|##########| 1/1 100% [elapsed: 1µs") << "padding counts columns: the line is wider, none";
}

class ConsoleCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConsoleCapture(&out_);
    SetLogCapture(&log_);
    OverrideColor(false);
  }
  void TearDown() override {
    SetConsoleCapture(nullptr);
    SetLogCapture(nullptr);
    ResetColorOverride();
    SwitchI18n("en-US");
  }
  std::string out_;
  std::string log_;
};

TEST_F(ConsoleCapture, SpinnerDrawsOnlyOnATerminalAndEndsWithItsLineFeed) {
  {
    Spinner quiet(false);
    quiet.Start();
    std::this_thread::sleep_for(milliseconds(250));
    quiet.Stop();
    quiet.Stop();
  }
  EXPECT_EQ(out_, "\n") << "no frames and no backspaces off a terminal";

  out_.clear();
  Spinner spinning(true);
  spinning.Start();
  std::this_thread::sleep_for(milliseconds(350));
  spinning.Stop();
  ASSERT_TRUE(out_.ends_with("\r \r\b\b\n")) << out_;
  EXPECT_TRUE(out_.starts_with("\r|\r/")) << out_;
  const size_t frames = static_cast<size_t>(std::count(out_.begin(), out_.end(), '\r')) - 2;
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 6u) << "one step every 100 ms";
}

TEST_F(ConsoleCapture, MessagesNeverLandOnTheStatusLine) {
  DrawStatusLine("\r|#---------| 1/10  10%");
  Green("[*] a message");
  DrawStatusLine("\r|##--------| 2/10  20%");
  EndStatusLine();
  PrintPlain("\n");
  EXPECT_EQ(out_,
            "\r|#---------| 1/10  10%"
            "\r                      \r"  // erased before the message
            "[*] a message\n"
            "\r|#---------| 1/10  10%"  // drawn again below it
            "\r|##--------| 2/10  20%"
            "\n")  // ended: what follows starts below it
      << ::testing::PrintToString(out_);

  out_.clear();
  DrawStatusLine("\r/");
  EraseStatusLine();
  PrintPlain("done\n");
  EXPECT_EQ(out_, "\r/\r \rdone\n");
}

TEST(TextTable, AlignsByDisplayWidth) {
  EXPECT_EQ(DisplayWidth("TOTAL"), 5u);
  EXPECT_EQ(DisplayWidth("总计"), 4u);
  EXPECT_EQ(DisplayWidth("深度扫描 x"), 10u);
  EXPECT_EQ(DisplayWidth("\xff\xfe"), 2u) << "broken bytes count one column each";

  TextTable t;
  t.SetHeader({"类型", "深度扫描", "数量"});
  t.Append({"后门", "12", "3"});
  t.Append({"疑似", "0", "1234"});
  t.SetFooter({"", "总计", "1237"});
  const std::string text = t.Render();
  EXPECT_EQ(text,
            "+------+----------+------+\n"
            "| 类型 | 深度扫描 | 数量 |\n"
            "+------+----------+------+\n"
            "| 后门 |       12 |    3 |\n"
            "| 疑似 |        0 | 1234 |\n"
            "+------+----------+------+\n"
            "|      |   总计   | 1237 |\n"
            "+------+----------+------+\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(DisplayWidth(line), 26u) << line;
}

TEST(TextTable, UpperCasesHeaderAndFooter) {
  TextTable t;
  t.SetHeader({"type", "n"});
  t.Append({"black", "7"});
  t.SetFooter({"", "total"});
  EXPECT_EQ(t.Render(),
            "+-------+-------+\n"
            "| TYPE  |   N   |\n"
            "+-------+-------+\n"
            "| black |     7 |\n"
            "+-------+-------+\n"
            "|       | TOTAL |\n"
            "+-------+-------+\n");
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DumpTest : public ConsoleCapture {
 protected:
  void SetUp() override {
    ConsoleCapture::SetUp();
    dir_ = fs::temp_directory_path() / ("kx_dump_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "data.db").string();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ConsoleCapture::TearDown();
  }

  // A result database with `black` black and `susp` suspicious rows.
  void Fill(int black, int susp) {
    auto w = NewSQLiteWriter(db_);
    ASSERT_TRUE(w.err.ok()) << w.err.Text();
    for (int i = 0; i < black; ++i) {
      ScanResult r;
      r.Type = RTYPE_BLACK;
      r.FileName = "/www/black" + std::to_string(i) + ".php";
      r.Description = "black one";
      (void)OnReceiveScanResult(r, *w.value);
    }
    for (int i = 0; i < susp; ++i) {
      ScanResult r;
      r.Type = RTYPE_SUSP;
      r.FileName = "/www/susp" + std::to_string(i) + ".php";
      r.Description = "suspicious one";
      (void)OnReceiveScanResult(r, *w.value);
    }
    w.value->Close();
    cmd_.rpt.BlackCount = black;
    cmd_.rpt.SuspCount = susp;
    cmd_.fromscan = true;
  }

  fs::path dir_;
  std::string db_;
  ScanCmd cmd_;
};

const char kNothingFound[] = "[*] none webshell was found, congratulations! keep going!\n";
const char kSaved[] = "[*] detail result save to result.csv in current directory\n";
const char kNoCloud[] =
    "[*] cloud service is not valid, check you network, result will show confirmed webshell only!\n";

TEST_F(DumpTest, NothingFoundWritesNoReport) {
  Fill(0, 0);
  const fs::path csv = dir_ / "result.csv";
  EXPECT_TRUE(cmd_.Dump(csv.string(), db_).ok());
  EXPECT_TRUE(out_.ends_with(kNothingFound)) << out_;
  EXPECT_TRUE(out_.starts_with("\n+")) << "an empty line, then the table: " << out_;
  EXPECT_FALSE(fs::exists(csv));
}

TEST_F(DumpTest, UnreadableFilesAreToldAfterTheTable) {
  // The summary must not read as if every file had been scanned.
  struct Case {
    int64_t unreadable;
    bool told;
  };
  for (const Case& c : {Case{0, false}, Case{3, true}}) {
    SCOPED_TRACE(c.unreadable);
    out_.clear();
    Fill(0, 0);
    cmd_.unreadable = c.unreadable;
    EXPECT_TRUE(cmd_.Dump((dir_ / "result.csv").string(), db_).ok());
    const std::string line = "[!] 3 files or folders could not be read, see the log for each one\n";
    const size_t at = out_.find(line);
    EXPECT_EQ(at != std::string::npos, c.told) << out_;
    if (c.told) {
      EXPECT_TRUE(out_.substr(at + line.size()).starts_with(kNothingFound)) << out_;
    }
  }
}

TEST_F(DumpTest, WithoutCloudOnlyBlackRowsAreReported) {
  Fill(2, 1);
  cmd_.cloudValid = false;
  const fs::path csv = dir_ / "result.csv";
  EXPECT_TRUE(cmd_.Dump(csv.string(), db_).ok());
  EXPECT_TRUE(out_.ends_with(std::string(kSaved) + kNoCloud)) << out_;
  EXPECT_EQ(ReadAll(csv), "\xEF\xBB\xBF序号,类型,路径\n1,black one,/www/black0.php\n2,black one,/www/black1.php\n");
}

TEST_F(DumpTest, OnlySuspiciousWithoutCloudGivesAHeaderOnlyReport) {
  Fill(0, 2);
  const fs::path csv = dir_ / "result.csv";
  EXPECT_TRUE(cmd_.Dump(csv.string(), db_).ok());
  EXPECT_TRUE(out_.ends_with(std::string(kSaved) + kNoCloud)) << out_;
  EXPECT_EQ(ReadAll(csv), "\xEF\xBB\xBF序号,类型,路径\n");
}

TEST_F(DumpTest, WithCloudBlackThenSuspiciousNumberedOn) {
  Fill(1, 2);
  cmd_.cloudValid = true;
  const fs::path csv = dir_ / "result.csv";
  EXPECT_TRUE(cmd_.Dump(csv.string(), db_).ok());
  EXPECT_TRUE(out_.ends_with(kSaved)) << out_;
  EXPECT_EQ(ReadAll(csv),
            "\xEF\xBB\xBF序号,类型,路径\n1,black one,/www/black0.php\n2,suspicious one,/www/susp0.php\n"
            "3,suspicious one,/www/susp1.php\n");
}

TEST_F(DumpTest, MissingOutputFolderIsLoggedAndReturned) {
  Fill(1, 1);
  for (bool cloud : {true, false}) {
    log_.clear();
    cmd_.cloudValid = cloud;
    Error e = cmd_.Dump((dir_ / "nope" / "result.csv").string(), db_);
    EXPECT_NE(e.Text().find("nope/result.csv"), std::string::npos) << e.Text();
    EXPECT_NE(log_.find("[ERROR]"), std::string::npos) << cloud << log_;
    EXPECT_NE(log_.find("nope/result.csv"), std::string::npos) << log_;
  }
}

TEST_F(DumpTest, UnreadableDatabaseIsTheOnlyError) {
  cmd_.rpt.BlackCount = 1;
  Error e = cmd_.Dump((dir_ / "result.csv").string(), (dir_ / "missing.db").string());
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(fs::exists(dir_ / "result.csv"));
}

// Whatever stops the report from being written, the one an earlier scan
// left there goes: it does not describe this scan's result database.
TEST_F(DumpTest, EarlierReportGoesWhenNoneIsWritten) {
  const fs::path csv = dir_ / "result.csv";
  struct Case {
    const char* name;
    int black;
    std::string db;
  } cases[] = {
      {"nothing found", 0, db_},
      {"result database unreadable", 1, (dir_ / "missing.db").string()},
  };
  Fill(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBF序号,类型,路径\n1,black one,/old/shell.php\n";
    cmd_.rpt.BlackCount = c.black;
    (void)cmd_.Dump(csv.string(), c.db);
    EXPECT_FALSE(fs::exists(csv));
  }
}

TEST_F(DumpTest, SummaryTable) {
  cmd_.rpt.JbCount = 1;
  cmd_.rpt.BlackCount = 4;
  cmd_.rpt.SuspCount = 7;
  cmd_.DumpSummaryToConsole("");
  EXPECT_EQ(out_,
            "\n"
            "+----------+----------+--------+\n"
            "|   TYPE   | DEEPSCAN | AMOUNT |\n"
            "+----------+----------+--------+\n"
            "| BLACK    |        1 |      4 |\n"
            "| SUSPIOUS |        0 |      7 |\n"
            "+----------+----------+--------+\n"
            "|          |  TOTAL   |   11   |\n"
            "+----------+----------+--------+\n");
}

// Records what reaches the database.
class RecordingWriter : public DBWriter {
 public:
  Error BeginWrite() override { return Error(); }
  void Close() override {}
  Error CommitWrite() override { return Error(); }
  Error Create(const std::string&) override { return Error(); }
  Result<uint64_t> WriteBlack(const ScanResult& r) override { return Write("b:" + r.FileName); }
  Error WriteReport(const ScanRpt&) override { return Error(); }
  Result<uint64_t> WriteSusp(const ScanResult& r) override { return Write("s:" + r.FileName); }

  std::vector<std::string> rows;
  Error fail;

 private:
  Result<uint64_t> Write(std::string row) {
    if (fail) return {0, fail};
    rows.push_back(std::move(row));
    return {1, Error()};
  }
};

TEST_F(ConsoleCapture, OnlyBlackAndSuspiciousResultsAreStored) {
  RecordingWriter w;
  for (RTYPE t : {RTYPE_UNKNOWN, RTYPE_BLACK, RTYPE_WHITE, RTYPE_SUSP, RTYPE_GRAY, RTYPE_NOTEXIST}) {
    ScanResult r;
    r.Type = t;
    r.FileName = ToString(t);
    (void)OnReceiveScanResult(r, w);
  }
  EXPECT_EQ(w.rows, (std::vector<std::string>{"b:RTYPE_BLACK", "s:RTYPE_SUSP"}));
  EXPECT_EQ(out_, "");

  w.fail = Error::New("database is locked");
  ScanResult r;
  r.Type = RTYPE_SUSP;
  (void)OnReceiveScanResult(r, w);
  EXPECT_EQ(out_, "database is locked\n") << "a write error is a plain line";
}

}  // namespace
}  // namespace kx::cli
