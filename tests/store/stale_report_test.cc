// Removing the report an earlier scan left: only kx's own, never through a
// link, never anything else that happens to carry the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "store/sqlite_db.h"
#include "store/stale_report.h"

#include "run_program.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) { return kx::testing::ReadFile(p.string()); }

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class StaleReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx_stale_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A report as a scan writes it, with one black row.
  void GenerateReportAt(const fs::path& at) {
    const std::string db = (dir_ / "data.db").string();
    auto w = NewSQLiteWriter(db);
    ASSERT_FALSE(w.err);
    ScanResult r;
    r.Description = "black";
    r.FileName = "/www/shell.php";
    ASSERT_FALSE(w.value->WriteBlack(r).err);
    w.value->Close();
    auto reader = NewSQLiteReader(db);
    ASSERT_FALSE(reader.err);
    ASSERT_FALSE(reader.value->GenerateReport(at.string()));
    reader.value->Close();
  }

  fs::path dir_;
};

TEST_F(StaleReportTest, OwnReportsAreRemoved) {
  const fs::path csv = dir_ / "result.csv";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a report with rows", [&] { GenerateReportAt(csv); }},
      {"a header-only report", [&] { Write(csv, std::string(kReportHead)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ASSERT_TRUE(fs::exists(csv));
    auto removed = RemoveStaleReport(csv.string());
    EXPECT_FALSE(removed.err) << removed.err.Text();
    EXPECT_TRUE(removed.value);
    EXPECT_FALSE(fs::exists(fs::symlink_status(csv)));
  }
}

TEST_F(StaleReportTest, NothingThereIsNoError) {
  for (const fs::path& p : {dir_ / "result.csv", dir_ / "missing" / "result.csv"}) {
    auto removed = RemoveStaleReport(p.string());
    EXPECT_FALSE(removed.err) << removed.err.Text();
    EXPECT_FALSE(removed.value) << p;
  }
}

// Whatever else carries the name stays as it was, and so does what a link
// points at, even when that is a report of kx.
TEST_F(StaleReportTest, AnythingElseIsLeftInPlace) {
  const fs::path csv = dir_ / "result.csv";
  const fs::path elsewhere = dir_ / "elsewhere.csv";
  const std::string own_head(kReportHead);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"the operator's own CSV", [&] { Write(csv, "name,size\na,1\n"); }, "not a report of kx"},
      {"an empty file", [&] { Write(csv, ""); }, "not a report of kx"},
      {"the mark without the header", [&] { Write(csv, "\xEF\xBB\xBF"); }, "not a report of kx"},
      {"the header without the mark", [&] { Write(csv, own_head.substr(3)); }, "not a report of kx"},
      {"the header ended by CR LF", [&] { Write(csv, own_head.substr(0, own_head.size() - 1) + "\r\n"); },
       "not a report of kx"},
      {"a link to a report",
       [&] {
         Write(elsewhere, own_head);
         fs::create_symlink(elsewhere, csv);
       },
       "a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", csv); }, "a symbolic link"},
      {"a folder", [&] { fs::create_directory(csv); }, "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(csv.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(csv);
    fs::remove(elsewhere);
    c.make();
    const auto before = fs::symlink_status(csv).type();
    const std::string content = fs::is_regular_file(fs::symlink_status(csv)) ? ReadAll(csv) : "";
    auto removed = RemoveStaleReport(csv.string());
    EXPECT_FALSE(removed.value);
    EXPECT_NE(removed.err.Text().find(c.why), std::string::npos) << removed.err.Text();
    EXPECT_NE(removed.err.Text().find(csv.string()), std::string::npos) << removed.err.Text();
    ASSERT_TRUE(fs::exists(fs::symlink_status(csv)));
    EXPECT_EQ(fs::symlink_status(csv).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(ReadAll(csv), content);
    }
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ReadAll(elsewhere), own_head);
    }
  }
}

}  // namespace
}  // namespace kx
