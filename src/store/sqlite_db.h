// SQLiteDB: the result database "data.db" with the tables tbl_b (black
// results), tbl_s (suspicious results) and tbl_summary (one summary row).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "store/db.h"

namespace kx {

class CsvWriter;

class SQLiteDB final : public DBWriter, public DBReader {
 public:
  SQLiteDB() = default;
  ~SQLiteDB() override;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // DBWriter
  Error BeginWrite() override;
  void Close() override;
  Error CommitWrite() override;
  Error Create(const std::string& path) override;
  Result<uint64_t> WriteBlack(const ScanResult& r) override;
  Error WriteReport(const ScanRpt& rpt) override;
  Result<uint64_t> WriteSusp(const ScanResult& r) override;

  // DBReader
  Error BatchReadBlack(uint64_t first, const RowFunc& fn) override;
  Error BatchReadSusp(uint64_t first, const RowFunc& fn) override;
  Error GenerateReport(const std::string& path) override;
  Error GenerateReportByType(const std::string& path, RTYPE type) override;
  Result<uint64_t> GetBlackCount() override;
  Result<uint64_t> GetSuspCount() override;
  Error Open(const std::string& path) override;
  Result<ScanResult> ReadBlack(uint64_t id) override;
  Result<ScanRpt> ReadReport() override;
  Result<ScanResult> ReadSusp(uint64_t id) override;

  // Results without a cloud verdict in both tables.
  // Part of the store's described interface; no command calls it yet.
  Result<uint64_t> GetCloudCount();

 private:
  Result<uint64_t> InsertResult(const char* table, const ScanResult& r);
  Result<ScanResult> ReadOne(const char* table, uint64_t id, bool with_pattern);
  Error BatchRead(const char* table, uint64_t first, const RowFunc& fn);
  Result<uint64_t> Count(const char* table, const char* where);
  Error WriteRows(bool black, CsvWriter& w, int64_t& number, bool log_write_errors);

  std::mutex mu_;
  sqlite3* db_ = nullptr;       // the engine's connection for row reads and writes
  sqlite3* session_ = nullptr;  // the write transaction's own connection
  std::string path_;
};

// Constructors that hand out only a store whose Create / Open succeeded.
Result<std::unique_ptr<DBWriter>> NewSQLiteWriter(const std::string& path);
Result<std::unique_ptr<DBReader>> NewSQLiteReader(const std::string& path);

}  // namespace kx
