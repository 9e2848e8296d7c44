/*
 * Stores scan results in an SQLite file that holds two result tables of one shape and a summary
 * table, and reads them back. Create removes any old file, makes a new one that only its owner can
 * use, and builds the tables; Open attaches a read-only connection instead. Row reads and inserts
 * go through db_ under mu_, and each insert commits on its own. BeginWrite and CommitWrite run a
 * transaction on a separate connection, session_. Statements are prepared per call through Stmt,
 * which finalizes them when it goes out of scope.
 */
#include "store/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "model/records_json.h"

namespace kx {
namespace {

// A connection that finds the file locked retries for up to this many milliseconds before the call
// fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Columns shared by tbl_b and tbl_s; ctype is written but never read back, since kSelectResult
// leaves it out.
const char* const kResultColumns =
    "(`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "`stype` INTEGER DEFAULT 0 NOT NULL, "
    "`jtype` INTEGER DEFAULT 0 NOT NULL, "
    "`ctype` INTEGER DEFAULT 0 NOT NULL, "
    "`suggest_op` INTEGER DEFAULT 0 NOT NULL, "
    "`lang` INTEGER DEFAULT 0 NOT NULL, "
    "`size` INTEGER DEFAULT 0 NOT NULL, "
    "`filepath` TEXT NOT NULL, "
    "`md5hash` TEXT NULL, "
    "`description` TEXT NULL, "
    "`malicious_data` TEXT NULL)";

const char* const kSummaryColumns =
    "(`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "`bcount` INTEGER DEFAULT 0 NOT NULL, "
    "`wcount` INTEGER DEFAULT 0 NOT NULL, "
    "`scount` INTEGER DEFAULT 0 NOT NULL, "
    "`cloudvalid` INTEGER DEFAULT 0 NOT NULL, "
    "`jwcount` INTEGER DEFAULT 0 NOT NULL, "
    "`jbcount` INTEGER DEFAULT 0 NOT NULL, "
    "`mcount` INTEGER DEFAULT 0 NOT NULL, "
    "`fcount` INTEGER DEFAULT 0 NOT NULL, "
    "`size` INTEGER DEFAULT 0 NOT NULL, "
    "`starttime` INTEGER DEFAULT 0 NOT NULL, "
    "`endtime` INTEGER DEFAULT 0 NOT NULL, "
    "`rulever` TEXT NULL, "
    "`appver` TEXT NULL)";

Error SqlError(sqlite3* db, int rc) {
  // A handle, even one whose open failed, carries a message for that call; without one, only the
  // generic text for the code is available.
  if (db) return Error::New(sqlite3_errmsg(db));
  return Error::New(sqlite3_errstr(rc));
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  // Preparing happens in the constructor; its result code is kept for PrepareError, which callers
  // check before binding or stepping.
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Error PrepareError() const { return rc_ == SQLITE_OK ? Error() : SqlError(db_, rc_); }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    // A NULL column reads as an empty string, so NULL and '' look the same. The length comes from
    // the column's byte count, which keeps any embedded zero bytes.
    if (!p) return "";
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error e = Error::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return e;
}

// Opens one connection in serialized mode with the busy timeout.
Result<sqlite3*> OpenConnection(const std::string& name, int flags, bool sync_off) {
  sqlite3* db = nullptr;
  // Every connection gets FULLMUTEX, so one handle may be used from several threads. On failure,
  // the handle that sqlite3_open_v2 may still return is closed after its message is taken.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close(db);
    return {nullptr, e};
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Only writing connections ask for this; with synchronous off, SQLite does not wait for the disk
  // to confirm writes.
  if (sync_off) {
    if (Error e = Exec(db, "PRAGMA synchronous = OFF")) {
      sqlite3_close(db);
      return {nullptr, e};
    }
  }
  return {db, Error()};
}

// A file: URI for a plain path; characters that mean something in a URI are
// percent-encoded so that a path can never add query parameters.
std::string FileURI(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    // For example, "/data/a?b#c" becomes "file:/data/a%3Fb%23c?mode=ro", and a literal "%41"
    // becomes "%2541", so it is not read as an escape.
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "?mode=ro";
}

int32_t LocalOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the offset east of UTC in effect at that instant, for example 28800 for UTC+8.
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The column order fixes the indices RowToResult reads, from 0 for id to 9 for malicious_data.
const char* const kSelectResult =
    "SELECT id, stype, jtype, suggest_op, lang, size, filepath, md5hash, description, malicious_data FROM ";

ScanResult RowToResult(Stmt& s, bool with_pattern) {
  ScanResult r;
  r.ID = static_cast<uint64_t>(s.Int(0));
  r.Scan = s.Int(1);
  r.Judge = static_cast<JTYPE>(s.Int(2));
  r.SuggestOp = s.Int(3);
  r.Lang = s.Text(4);
  r.Size = s.Int(5);
  r.FileName = s.Text(6);
  r.MD5 = s.Text(7);
  r.Description = s.Text(8);
  if (with_pattern) r.Pattern = s.Text(9);
  return r;
}

// The rows hold matched bytes of files that only their owner may read: the
// file is made for its owner alone, whatever the umask (SQLite gives its
// journal the database's mode). Made exclusively, without following a link
// planted in its place since the old file was removed.
Error CreateOwnerOnlyFile(const std::string& path) {
  // O_EXCL makes the open fail if anything, a symbolic link included, is at path. fchmod then sets
  // exactly 0600, because the mode given to open is reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    Error e = Errorf("create {}: {}", path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return e;
  }
  ::close(fd);
  return Error();
}

}  // namespace

SQLiteDB::~SQLiteDB() { Close(); }

Error SQLiteDB::Create(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // A missing old file is not an error. Any other unlink failure stops here, since the exclusive
  // create below would fail on the old file anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = Errorf("remove {}: {}", path, std::strerror(errno));
    LogError("[sqlite] remove old database error: {}", e);
    return e;
  }
  // The connection opens lazily, as a pool would: a failure to reach the
  // file shows first as a failed ping, then as the failed table creation.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
  // The empty file is made first so that it has the owner-only mode; SQLite treats a zero-length
  // file as a new database.
  Error made = CreateOwnerOnlyFile(path);
  auto conn = made ? Result<sqlite3*>{nullptr, made} : OpenConnection(path, flags, true);
  if (conn.err) LogError("[sqlite] ping sqlite db file error: {}", conn.err);
  Error err = conn.err;
  if (!err) {
    // All three tables are created in one transaction, so a failure part way commits none of them.
    err = Exec(conn.value, "BEGIN");
    const char* tables[] = {"tbl_b", "tbl_s"};
    for (const char* t : tables) {
      if (!err)
        err = Exec(conn.value, (std::string("CREATE TABLE IF NOT EXISTS `") + t + "` " + kResultColumns).c_str());
    }
    if (!err)
      err = Exec(conn.value, (std::string("CREATE TABLE IF NOT EXISTS `tbl_summary` ") + kSummaryColumns).c_str());
    if (!err) err = Exec(conn.value, "COMMIT");
    if (err) (void)Exec(conn.value, "ROLLBACK");  // the first error is the one reported
  }
  // conn.value is null when the file could not be made, and sqlite3_close accepts null. db_ and
  // path_ change only on success.
  if (err) {
    LogError("[sqlite] create sqlite db file error: {}", err);
    sqlite3_close(conn.value);
    return err;
  }
  db_ = conn.value;
  path_ = path;
  return Error();
}

Error SQLiteDB::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto conn = OpenConnection(FileURI(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, false);
  if (conn.err) return conn.err;
  // Ping: make SQLite read the file header so a non-database fails here.
  if (Error e = Exec(conn.value, "SELECT count(*) FROM sqlite_master")) {
    sqlite3_close(conn.value);
    return e;
  }
  db_ = conn.value;
  path_ = path;
  return Error();
}

void SQLiteDB::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The transaction connection is closed before db_; closing it while its transaction is open ends
  // that transaction without a commit.
  if (session_) {
    sqlite3_close(session_);
    session_ = nullptr;
  }
  if (db_) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

Error SQLiteDB::BeginWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Error::New("sql: database is closed");
  // The transaction runs on its own connection to path_, while rows are inserted through db_, so
  // each row insert still commits by itself. A plain BEGIN takes no lock until the connection
  // first reads or writes. A previous session is closed and replaced.
  auto conn = OpenConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, true);
  if (conn.err) return conn.err;
  if (session_) sqlite3_close(session_);
  session_ = conn.value;
  return Exec(session_, "BEGIN");
}

Error SQLiteDB::CommitWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return Error::New("sql: transaction has already been committed or rolled back");
  // The connection is closed and cleared even when COMMIT fails, so a second call reports the
  // transaction as already ended.
  Error e = Exec(session_, "COMMIT");
  sqlite3_close(session_);
  session_ = nullptr;
  return e;
}

Result<uint64_t> SQLiteDB::InsertResult(const char* table, const ScanResult& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, Error::New("sql: database is closed")};
  std::string matched = MatchedStringToString(r.Matched).ValueOr("");  // an error leaves it empty
  // suggest_op and lang are fixed to 0 and '' in the SQL, so placeholder 3 is ctype, filled from
  // CloudType. table is pasted into the text and comes only from WriteBlack and WriteSusp.
  std::string sql = std::string("INSERT INTO `") + table +
                    "` (stype, jtype, ctype, suggest_op, lang, size, filepath, md5hash, description, malicious_data)"
                    " VALUES (?, ?, ?, 0, '', ?, ?, ?, ?, ?)";
  Stmt s(db_, sql.c_str());
  if (Error e = s.PrepareError()) return {0, e};
  s.Bind(1, r.Scan);
  s.Bind(2, static_cast<int64_t>(r.Judge));
  s.Bind(3, static_cast<int64_t>(r.CloudType));
  s.Bind(4, r.Size);
  s.Bind(5, r.FileName);
  s.Bind(6, r.MD5);
  s.Bind(7, r.Description);
  s.Bind(8, matched);
  int rc = s.Step();
  if (rc != SQLITE_DONE) return {0, SqlError(db_, rc)};
  return {static_cast<uint64_t>(sqlite3_changes(db_)), Error()};
}

Result<uint64_t> SQLiteDB::WriteBlack(const ScanResult& r) { return InsertResult("tbl_b", r); }
Result<uint64_t> SQLiteDB::WriteSusp(const ScanResult& r) { return InsertResult("tbl_s", r); }

Error SQLiteDB::WriteReport(const ScanRpt& rpt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Error::New("sql: database is closed");
  (void)Exec(db_, "DELETE FROM `tbl_summary` WHERE id>=0");  // outcome ignored
  // size is fixed to 0 in the SQL, so placeholders 9 and 10 are starttime and endtime.
  Stmt s(db_,
         "INSERT INTO `tbl_summary` (bcount, wcount, scount, cloudvalid, jwcount, jbcount, mcount, fcount,"
         " size, starttime, endtime, rulever, appver) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)");
  Error err = s.PrepareError();
  if (!err) {
    s.Bind(1, rpt.BlackCount);
    s.Bind(2, rpt.WhiteCount);
    s.Bind(3, rpt.SuspCount);
    s.Bind(4, int64_t{rpt.CloudValid ? 1 : 0});
    s.Bind(5, rpt.JwCount);
    s.Bind(6, rpt.JbCount);
    s.Bind(7, rpt.MatchCount);
    s.Bind(8, rpt.FileTotal);
    // An unset time is year 1, as its whole seconds since 1970 say.
    constexpr int64_t kYearOne = -62135596800;
    s.Bind(9, rpt.ScanStart.set ? rpt.ScanStart.unix_seconds : kYearOne);
    s.Bind(10, rpt.ScanEnd.set ? rpt.ScanEnd.unix_seconds : kYearOne);
    s.Bind(11, rpt.RuleVersion);
    s.Bind(12, rpt.AppVersion);
    int rc = s.Step();
    if (rc != SQLITE_DONE) err = SqlError(db_, rc);
  }
  if (err) LogWarn("{}", err);
  return err;
}

Result<ScanRpt> SQLiteDB::ReadReport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {ScanRpt{}, Error::New("sql: database is closed")};
  Stmt s(db_,
         "SELECT bcount, wcount, scount, cloudvalid, jwcount, jbcount, mcount, fcount, starttime, endtime,"
         " rulever, appver FROM `tbl_summary` WHERE id>=0 LIMIT 1");
  if (Error e = s.PrepareError()) return {ScanRpt{}, e};
  int rc = s.Step();
  // An empty summary table gives the error "Not exist" rather than a zeroed report.
  if (rc == SQLITE_DONE) return {ScanRpt{}, Error::New("Not exist")};
  if (rc != SQLITE_ROW) return {ScanRpt{}, SqlError(db_, rc)};
  ScanRpt r;
  r.BlackCount = s.Int(0);
  r.WhiteCount = s.Int(1);
  r.SuspCount = s.Int(2);
  r.CloudValid = s.Int(3) == 1;
  r.JwCount = s.Int(4);
  r.JbCount = s.Int(5);
  r.MatchCount = s.Int(6);
  r.FileTotal = s.Int(7);
  int64_t start = s.Int(8), end = s.Int(9);
  // Each time gets the offset in effect at its own instant, so start and end can differ across a
  // change to summer time.
  r.ScanStart = Timestamp::FromUnix(start, 0, LocalOffset(start));
  r.ScanEnd = Timestamp::FromUnix(end, 0, LocalOffset(end));
  r.RuleVersion = s.Text(10);
  r.AppVersion = s.Text(11);
  return {r, Error()};
}

Result<ScanResult> SQLiteDB::ReadOne(const char* table, uint64_t id, bool with_pattern) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {ScanResult{}, Error::New("sql: database is closed")};
  Stmt s(db_, (std::string(kSelectResult) + "`" + table + "` WHERE id=?").c_str());
  if (Error e = s.PrepareError()) return {ScanResult{}, e};
  s.Bind(1, static_cast<int64_t>(id));
  int rc = s.Step();
  if (rc == SQLITE_DONE) return {ScanResult{}, Error::New("not exist")};
  if (rc != SQLITE_ROW) return {ScanResult{}, SqlError(db_, rc)};
  return {RowToResult(s, with_pattern), Error()};
}

Result<ScanResult> SQLiteDB::ReadBlack(uint64_t id) { return ReadOne("tbl_b", id, false); }
Result<ScanResult> SQLiteDB::ReadSusp(uint64_t id) { return ReadOne("tbl_s", id, true); }

Error SQLiteDB::BatchRead(const char* table, uint64_t first, const RowFunc& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Error::New("sql: database is closed");
  // The lock is held for the whole walk, so fn must not call back into this SQLiteDB: mu_ is not
  // recursive, and such a call would block for ever.
  Stmt s(db_, (std::string(kSelectResult) + "`" + table + "` WHERE id>=? ORDER BY id").c_str());
  if (Error e = s.PrepareError()) return e;
  s.Bind(1, static_cast<int64_t>(first));
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return Error();
    if (rc != SQLITE_ROW) return SqlError(db_, rc);
    (void)fn(RowToResult(s, true));  // the function's error does not stop the walk
  }
}

Error SQLiteDB::BatchReadBlack(uint64_t first, const RowFunc& fn) { return BatchRead("tbl_b", first, fn); }
Error SQLiteDB::BatchReadSusp(uint64_t first, const RowFunc& fn) { return BatchRead("tbl_s", first, fn); }

Result<uint64_t> SQLiteDB::Count(const char* table, const char* where) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, Error::New("sql: database is closed")};
  // where is pasted into the SQL as text; only fixed strings are passed.
  std::string sql = std::string("SELECT count(*) FROM `") + table + "`" + (where ? std::string(" WHERE ") + where : "");
  Stmt s(db_, sql.c_str());
  if (Error e = s.PrepareError()) return {0, e};
  int rc = s.Step();
  if (rc != SQLITE_ROW) return {0, SqlError(db_, rc)};
  return {static_cast<uint64_t>(s.Int(0)), Error()};
}

Result<uint64_t> SQLiteDB::GetBlackCount() { return Count("tbl_b", nullptr); }
Result<uint64_t> SQLiteDB::GetSuspCount() { return Count("tbl_s", nullptr); }

Result<uint64_t> SQLiteDB::GetCloudCount() {
  // ctype=0 counts rows whose CloudType was stored as 0. The two counts take the lock separately,
  // so a row inserted between them can be missed.
  auto s = Count("tbl_s", "ctype=0");
  if (s.err) return {0, s.err};
  auto b = Count("tbl_b", "ctype=0");
  if (b.err) return {0, b.err};
  return {s.value + b.value, Error()};
}

Result<std::unique_ptr<DBWriter>> NewSQLiteWriter(const std::string& path) {
  auto db = std::make_unique<SQLiteDB>();
  if (Error e = db->Create(path)) return {nullptr, e};
  return {std::move(db), Error()};
}

Result<std::unique_ptr<DBReader>> NewSQLiteReader(const std::string& path) {
  auto db = std::make_unique<SQLiteDB>();
  if (Error e = db->Open(path)) return {nullptr, e};
  return {std::move(db), Error()};
}

}  // namespace kx
