#include "store/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace kx {
namespace {

using enum RTYPE;
using enum JTYPE;

namespace fs = std::filesystem;

class SQLiteDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("kx_store_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "data.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ScanResult Result(const std::string& name, RTYPE type) {
    ScanResult r;
    r.FileName = name;
    r.Type = type;
    r.MD5 = "0123456789abcdef0123456789abcdef";
    r.Size = 1234;
    r.Description = "desc of " + name;
    r.Lang = "php";
    r.SuggestOp = 9;
    r.Scan = 4;
    r.Judge = JTYPE_LOCALMD5;
    r.CloudType = RTYPE_BLACK;
    r.Matched = {{"$a", 3, "eval(", 0}};
    return r;
  }

  // Runs one query on a connection of its own and returns the first column as text.
  std::string Query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      const unsigned char* t = sqlite3_column_text(st, 0);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SQLiteDBTest, WritesRowsThatAReaderSeesWhileTheWriterIsOpen) {
  { std::ofstream(path_) << "old contents, not a database"; }  // replaced by Create
  auto w = NewSQLiteWriter(path_);
  ASSERT_FALSE(w.err) << w.err.Text();
  ASSERT_FALSE(w.value->BeginWrite());
  EXPECT_EQ(w.value->WriteBlack(Result("/w/a.php", RTYPE_BLACK)).value, 1u);
  EXPECT_EQ(w.value->WriteBlack(Result("/w/b.php", RTYPE_BLACK)).value, 1u);
  EXPECT_EQ(w.value->WriteSusp(Result("/w/c.php", RTYPE_SUSP)).value, 1u);

  auto r = NewSQLiteReader(path_);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->GetBlackCount().value, 2u);
  EXPECT_EQ(r.value->GetSuspCount().value, 1u);

  auto b = r.value->ReadBlack(2);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.value.ID, 2u);
  EXPECT_EQ(b.value.FileName, "/w/b.php");
  EXPECT_EQ(b.value.MD5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(b.value.Size, 1234);
  EXPECT_EQ(b.value.Judge, JTYPE_LOCALMD5);
  EXPECT_EQ(b.value.Scan, 4);
  EXPECT_EQ(b.value.Lang, "");      // never stored
  EXPECT_EQ(b.value.SuggestOp, 0);  // never stored
  EXPECT_EQ(b.value.CloudType, RTYPE_UNKNOWN);
  EXPECT_EQ(b.value.Pattern, "");  // only ReadSusp carries the matches

  auto s = r.value->ReadSusp(1);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value.Pattern, R"([{"Name":"$a","Offset":3,"Data":"ZXZhbCg=","line_no":0}])");

  EXPECT_EQ(r.value->ReadBlack(7).err.Text(), "not exist");
  EXPECT_EQ(r.value->ReadReport().err.Text(), "Not exist");

  EXPECT_FALSE(w.value->CommitWrite());
  EXPECT_EQ(Query("SELECT ctype FROM tbl_b ORDER BY id"), "1|1");
  EXPECT_EQ(Query("SELECT typeof(lang) || ':' || lang FROM tbl_s"), "text:");
  r.value->Close();
  w.value->Close();
}

TEST_F(SQLiteDBTest, RowsSurviveWithoutCommit) {
  auto w = NewSQLiteWriter(path_);
  ASSERT_FALSE(w.err);
  ASSERT_FALSE(w.value->BeginWrite());
  ASSERT_EQ(w.value->WriteBlack(Result("/w/a.php", RTYPE_BLACK)).value, 1u);
  // No commit, as when the process is interrupted: the row is already in the file.
  EXPECT_EQ(Query("SELECT filepath FROM tbl_b"), "/w/a.php");
}

TEST_F(SQLiteDBTest, SummaryIsReplacedAndTimesReadBackInWholeSeconds) {
  auto w = NewSQLiteWriter(path_);
  ASSERT_FALSE(w.err);
  ScanRpt rpt;
  rpt.BlackCount = 1;
  (void)w.value->WriteReport(rpt);
  rpt.BlackCount = 5;
  rpt.WhiteCount = 6;
  rpt.SuspCount = 7;
  rpt.CloudValid = true;
  rpt.JwCount = 8;
  rpt.JbCount = 9;
  rpt.MatchCount = 10;
  rpt.FileTotal = 11;
  rpt.RuleVersion = "20240101";
  rpt.AppVersion = "1.8.3";
  rpt.ScanStart = Timestamp::FromUnix(1700000000, 900000000, 0);
  rpt.ScanEnd = Timestamp::FromUnix(1700000300, 200000000, 0);
  ASSERT_FALSE(w.value->WriteReport(rpt));
  EXPECT_EQ(Query("SELECT count(*) FROM tbl_summary"), "1");

  auto r = NewSQLiteReader(path_);
  ASSERT_FALSE(r.err);
  auto got = r.value->ReadReport();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value.BlackCount, 5);
  EXPECT_EQ(got.value.WhiteCount, 6);
  EXPECT_EQ(got.value.SuspCount, 7);
  EXPECT_TRUE(got.value.CloudValid);
  EXPECT_EQ(got.value.JwCount, 8);
  EXPECT_EQ(got.value.JbCount, 9);
  EXPECT_EQ(got.value.MatchCount, 10);
  EXPECT_EQ(got.value.FileTotal, 11);
  EXPECT_EQ(got.value.RuleVersion, "20240101");
  EXPECT_EQ(got.value.AppVersion, "1.8.3");
  EXPECT_EQ(got.value.ScanStart.unix_seconds, 1700000000);
  EXPECT_EQ(got.value.ScanStart.nanos, 0);
  EXPECT_EQ(got.value.ScanEnd.unix_seconds, 1700000300);
  EXPECT_FALSE(got.value.Matched.has_value());
}

TEST_F(SQLiteDBTest, BatchReadVisitsEveryRowInOrderDespiteErrors) {
  auto w = NewSQLiteWriter(path_);
  ASSERT_FALSE(w.err);
  for (const char* n : {"/1", "/2", "/3"}) (void)w.value->WriteBlack(Result(n, RTYPE_BLACK));
  auto r = NewSQLiteReader(path_);
  ASSERT_FALSE(r.err);
  std::string seen;
  Error e = r.value->BatchReadBlack(1, [&](const ScanResult& x) {
    seen += x.FileName;
    EXPECT_FALSE(x.Pattern.empty());
    return Error::New("ignored");
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(seen, "/1/2/3");
  seen.clear();
  (void)r.value->BatchReadBlack(2, [&](const ScanResult& x) {
    seen += x.FileName;
    return Error();
  });
  EXPECT_EQ(seen, "/2/3");
  int calls = 0;
  EXPECT_FALSE(r.value->BatchReadSusp(1, [&](const ScanResult&) {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 0);
}

TEST_F(SQLiteDBTest, CreateInMissingFolderFailsWithLogLines) {
  std::string log;
  SetLogCapture(&log);
  auto w = NewSQLiteWriter((dir_ / "missing" / "data.db").string());
  SetLogCapture(nullptr);
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.value, nullptr);
  EXPECT_NE(log.find("[sqlite] ping sqlite db file error: "), std::string::npos) << log;
  EXPECT_NE(log.find("[sqlite] create sqlite db file error: "), std::string::npos) << log;
}

TEST_F(SQLiteDBTest, DatabaseIsForItsOwnerOnlyWhateverTheUmask) {
  struct Case {
    mode_t umask;
    const char* old_file;  // a previous database of another mode, or none
  };
  const Case cases[] = {{000, nullptr}, {022, "0644"}, {0277, nullptr}, {077, "0666"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    fs::remove(path_);
    if (c.old_file != nullptr) {
      std::ofstream(path_) << "old";
      fs::permissions(path_, static_cast<fs::perms>(std::stoi(c.old_file, nullptr, 8)));
    }
    const mode_t old_umask = ::umask(c.umask);
    auto w = NewSQLiteWriter(path_);
    ::umask(old_umask);
    ASSERT_FALSE(w.err) << w.err.Text();
    ASSERT_FALSE(w.value->BeginWrite());
    EXPECT_EQ(w.value->WriteBlack(Result("/secret", RTYPE_BLACK)).value, 1u);
    ASSERT_FALSE(w.value->CommitWrite());
    w.value->Close();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(SQLiteDBTest, ReaderNeverCreatesAndPathCannotInjectURIParameters) {
  EXPECT_TRUE(NewSQLiteReader(path_).err);
  EXPECT_FALSE(fs::exists(path_));
  // A name with URI syntax is taken literally.
  std::string odd = (dir_ / "d?mode=rwc#x%41.db").string();
  auto w = NewSQLiteWriter(odd);
  ASSERT_FALSE(w.err) << w.err.Text();
  (void)w.value->WriteSusp(Result("/x", RTYPE_SUSP));
  auto r = NewSQLiteReader(odd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->GetSuspCount().value, 1u);
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(SQLiteDBTest, SchemaHasTheDeclaredColumns) {
  auto w = NewSQLiteWriter(path_);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(Query("SELECT name || ' ' || type || ' ' || \"notnull\" FROM pragma_table_info('tbl_b')"),
            "id INTEGER 1|stype INTEGER 1|jtype INTEGER 1|ctype INTEGER 1|suggest_op INTEGER 1|"
            "lang INTEGER 1|size INTEGER 1|filepath TEXT 1|md5hash TEXT 0|description TEXT 0|"
            "malicious_data TEXT 0");
  EXPECT_EQ(Query("SELECT group_concat(name, ',') FROM pragma_table_info('tbl_summary')"),
            "id,bcount,wcount,scount,cloudvalid,jwcount,jbcount,mcount,fcount,size,starttime,endtime,"
            "rulever,appver");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type='index'"), "0");
}

}  // namespace
}  // namespace kx
