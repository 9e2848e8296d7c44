// The CSV report "result.csv", written from the rows of the result database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd_io.h"
#include "base/log.h"
#include "store/csv_writer.h"
#include "store/sqlite_db.h"
#include "util/paths.h"

namespace kx {
namespace {

const char kBOM[] = "\xEF\xBB\xBF";

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// The report is collected in memory and then put in place whole: written to
// a new temporary file in the same folder (never through a link planted at
// the report's name), then renamed over the name. A reader sees the old
// report or the new one, and a link at the name is replaced, not followed.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) { text_.write(kBOM, 3); }
  std::ostream& Stream() { return text_; }

  Error Commit() {
    std::string tmp = JoinPath(DirName(path_), "." + BaseName(path_) + ".XXXXXX");
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Errorf("open {}: {}", path_, std::strerror(errno));
    // As a file created by name would be: read and write for everyone, less
    // the process's file-creation mask.
    Error err;
    if (::fchmod(fd, 0666 & ~CurrentUmask()) != 0 || !WriteAll(fd, text_.view())) {
      err = Errorf("write {}: {}", path_, std::strerror(errno));
    }
    if (::close(fd) != 0 && !err) err = Errorf("write {}: {}", path_, std::strerror(errno));
    if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) {
      err = Errorf("rename {}: {}", path_, std::strerror(errno));
    }
    if (err) ::unlink(tmp.c_str());
    return err;
  }

 private:
  std::string path_;
  std::ostringstream text_;
};

}  // namespace

// Writes the rows of one table, numbering on from `number`.
Error SQLiteDB::WriteRows(bool black, CsvWriter& w, int64_t& number, bool log_write_errors) {
  RowFunc fn = [&](const ScanResult& r) -> Error {
    if (!w.Write({std::to_string(number), r.Description, r.FileName}) && log_write_errors)
      LogError("write csv record error: {}", std::strerror(errno));
    LogInfo("{}", DumpJson(ToJson(r)));
    ++number;
    return Error();
  };
  return black ? BatchReadBlack(1, fn) : BatchReadSusp(1, fn);
}

Error SQLiteDB::GenerateReport(const std::string& path) {
  ReportFile out(path);
  CsvWriter w(out.Stream());
  w.Write({"序号", "类型", "路径"});
  int64_t number = 1;
  if (Error e = WriteRows(true, w, number, true)) LogWarn("{}", e);
  LogDebug("Read {} black record", number - 1);
  if (Error e = WriteRows(false, w, number, true)) LogWarn("{}", e);
  LogDebug("Read {} black and susp record", number - 1);
  w.Flush();
  return out.Commit();
}

Error SQLiteDB::GenerateReportByType(const std::string& path, RTYPE type) {
  ReportFile out(path);
  CsvWriter w(out.Stream());
  w.Write({"序号", "类型", "路径"});
  int64_t number = 1;
  if (type == RTYPE_BLACK) {
    if (Error e = WriteRows(true, w, number, false)) LogWarn("{}", e);
  } else if (type == RTYPE_SUSP) {
    if (Error e = WriteRows(false, w, number, false)) LogWarn("{}", e);
  }
  w.Flush();
  return out.Commit();
}

}  // namespace kx
