// The CSV report "result.csv", written from the rows of the result database.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "store/csv_writer.h"
#include "store/sqlite_db.h"

namespace kx {
namespace {

const char kBOM[] = "\xEF\xBB\xBF";

// Creates (or truncates) the file and writes the byte-order mark.
Result<std::unique_ptr<std::ofstream>> CreateReport(const std::string& path) {
  auto out = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*out) return {nullptr, Errorf("open {}: {}", path, std::strerror(errno))};
  out->write(kBOM, 3);
  return {std::move(out), Error()};
}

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
  auto out = CreateReport(path);
  if (out.err) return out.err;
  CsvWriter w(*out.value);
  w.Write({"序号", "类型", "路径"});
  int64_t number = 1;
  if (Error e = WriteRows(true, w, number, true)) LogWarn("{}", e);
  LogDebug("Read {} black record", number - 1);
  if (Error e = WriteRows(false, w, number, true)) LogWarn("{}", e);
  LogDebug("Read {} black and susp record", number - 1);
  w.Flush();
  return Error();
}

Error SQLiteDB::GenerateReportByType(const std::string& path, RTYPE type) {
  auto out = CreateReport(path);
  if (out.err) return out.err;
  CsvWriter w(*out.value);
  w.Write({"序号", "类型", "路径"});
  int64_t number = 1;
  if (type == RTYPE_BLACK) {
    if (Error e = WriteRows(true, w, number, false)) LogWarn("{}", e);
  } else if (type == RTYPE_SUSP) {
    if (Error e = WriteRows(false, w, number, false)) LogWarn("{}", e);
  }
  w.Flush();
  return Error();
}

}  // namespace kx
