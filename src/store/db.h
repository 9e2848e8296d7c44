// The result store's writing and reading interfaces. SQLiteDB implements both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "model/records.h"

namespace kx {

// Writing side. One writer per scan: Create, BeginWrite, row writes,
// CommitWrite, WriteReport, Close. Row writes are committed one by one, so
// rows written before an interrupt stay in the file.
class DBWriter {
 public:
  virtual ~DBWriter() = default;
  virtual Error BeginWrite() = 0;
  virtual void Close() = 0;
  virtual Error CommitWrite() = 0;
  // Removes an old file at `path` and creates the tables afresh.
  virtual Error Create(const std::string& path) = 0;
  // Returns the number of rows inserted (1, or 0 with the error).
  virtual Result<uint64_t> WriteBlack(const ScanResult& r) = 0;
  // Replaces the one summary row.
  virtual Error WriteReport(const ScanRpt& rpt) = 0;
  virtual Result<uint64_t> WriteSusp(const ScanResult& r) = 0;
};

// Called once per row; its error is ignored and the walk goes on.
using RowFunc = std::function<Error(const ScanResult&)>;

// Reading side, on a read-only connection; may be open while a writer is.
class DBReader {
 public:
  virtual ~DBReader() = default;
  // Every row with id >= first, in id order.
  virtual Error BatchReadBlack(uint64_t first, const RowFunc& fn) = 0;
  virtual Error BatchReadSusp(uint64_t first, const RowFunc& fn) = 0;
  virtual void Close() = 0;
  // Writes "result.csv"-style reports; only a file that cannot be created
  // is an error.
  virtual Error GenerateReport(const std::string& path) = 0;
  virtual Error GenerateReportByType(const std::string& path, RTYPE type) = 0;
  virtual Result<uint64_t> GetBlackCount() = 0;
  virtual Result<uint64_t> GetSuspCount() = 0;
  virtual Error Open(const std::string& path) = 0;
  virtual Result<ScanResult> ReadBlack(uint64_t id) = 0;
  virtual Result<ScanRpt> ReadReport() = 0;
  virtual Result<ScanResult> ReadSusp(uint64_t id) = 0;
};

}  // namespace kx
