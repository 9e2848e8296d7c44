#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/csv_writer.h"
#include "store/sqlite_db.h"

#include "run_program.h"

namespace kx {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) { return kx::testing::ReadFile(p.string()); }

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string field, written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},
      // Cells a spreadsheet would run as a formula keep an apostrophe in
      // front; the rest of the text stays as it was.
      {"\tlead", "'\tlead"},
      {"=HYPERLINK(\"http://x\",\"y\").php", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\").php\""},
      {"+cmd.php", "'+cmd.php"},
      {"-2+3.php", "'-2+3.php"},
      {"@SUM(A1).php", "'@SUM(A1).php"},
      {"\rcr.php", "\"'\rcr.php\""},
      {"a=b.php", "a=b.php"},
      {"\xE3\x80\x80wide space", "\"\xE3\x80\x80wide space\""},
      {"trail ", "trail "},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rx", "\"cr\rx\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"中文路径", "中文路径"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    CsvWriter w(out);
    w.Write({c.field});
    EXPECT_EQ(out.str(), c.written + "\n") << c.field;
  }
}

class CsvReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx_csv_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "data.db").string();
    auto w = NewSQLiteWriter(db_);
    ASSERT_FALSE(w.err);
    writer_ = std::move(w.value);
  }
  void TearDown() override {
    writer_.reset();
    fs::remove_all(dir_);
  }
  void Add(bool black, const std::string& desc, const std::string& path) {
    ScanResult r;
    r.Description = desc;
    r.FileName = path;
    black ? writer_->WriteBlack(r) : writer_->WriteSusp(r);
  }
  std::unique_ptr<DBReader> Reader() {
    auto r = NewSQLiteReader(db_);
    EXPECT_FALSE(r.err);
    return std::move(r.value);
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<DBWriter> writer_;
};

const std::string kHead = "\xEF\xBB\xBF序号,类型,路径\n";

TEST_F(CsvReportTest, NumbersRunOnFromBlackIntoSuspicious) {
  Add(true, "黑1", "/w/a,b.php");
  Add(true, " 黑2", "/w/b.php");
  Add(false, "疑似 \"x\"", "/w/c.php");
  auto csv = dir_ / "result.csv";
  ASSERT_FALSE(Reader()->GenerateReport(csv.string()));
  EXPECT_EQ(ReadAll(csv), kHead + "1,黑1,\"/w/a,b.php\"\n2,\" 黑2\",/w/b.php\n3,\"疑似 \"\"x\"\"\",/w/c.php\n");
  EXPECT_EQ(fs::status(csv).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(CsvReportTest, ByTypeWritesOneTableOrHeaderOnly) {
  Add(true, "b", "/b");
  Add(false, "s", "/s");
  struct Case {
    RTYPE type;
    std::string body;
  } cases[] = {{RTYPE_BLACK, "1,b,/b\n"}, {RTYPE_SUSP, "1,s,/s\n"}, {RTYPE_WHITE, ""}, {RTYPE_UNKNOWN, ""}};
  auto r = Reader();
  for (const auto& c : cases) {
    auto csv = dir_ / ("r" + std::to_string(static_cast<int>(c.type)) + ".csv");
    ASSERT_FALSE(r->GenerateReportByType(csv.string(), c.type));
    EXPECT_EQ(ReadAll(csv), kHead + c.body) << ToString(c.type);
  }
}

TEST_F(CsvReportTest, EmptyDatabaseGivesHeaderAndMissingFolderIsAnError) {
  auto r = Reader();
  auto csv = dir_ / "result.csv";
  ASSERT_FALSE(r->GenerateReport(csv.string()));
  EXPECT_EQ(ReadAll(csv), kHead);
  EXPECT_TRUE(r->GenerateReport((dir_ / "nope" / "result.csv").string()));
  EXPECT_TRUE(r->GenerateReportByType((dir_ / "nope" / "result.csv").string(), RTYPE_BLACK));
}

// A link planted at the report's name is replaced, never written through,
// and the old report is replaced whole: nothing but the report is left.
TEST_F(CsvReportTest, ReportReplacesALinkAndLeavesNoTemporaryFile) {
  Add(true, "b", "/b");
  auto r = Reader();
  const auto victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious\n";
  for (bool by_type : {false, true}) {
    SCOPED_TRACE(by_type);
    const auto csv = dir_ / "result.csv";
    fs::remove(csv);
    fs::create_symlink(victim, csv);
    ASSERT_FALSE(by_type ? r->GenerateReportByType(csv.string(), RTYPE_BLACK) : r->GenerateReport(csv.string()));
    EXPECT_EQ(ReadAll(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(csv));
    EXPECT_EQ(ReadAll(csv), kHead + "1,b,/b\n");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.db", "result.csv", "victim.txt"}));
}

}  // namespace
}  // namespace kx
