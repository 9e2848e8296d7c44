// What the engine needs of the cloud verdict client. The client itself lives
// in src/cloud; the engine sees only this interface and these plain records
// (their JSON forms live beside the client).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx {

// The service's version record.
struct Version {
  std::string App;
};

// Verdict lists of a list query: black, white, gray and unknown MD5 texts.
struct Md5ListResp {
  std::vector<std::string> B, W, G, N;
};

// One file of a batch verdict request.
struct ScanReqItem {
  int64_t Index = 0;
  std::string Name;  // left out of the JSON when empty
  std::string Md5;
  int64_t Size = 0;
  std::string Ssdeep;  // left out of the JSON when empty
  std::string Result;  // "b", "w", "g" or empty
  std::string Rule;
};

// The service's verdict for one file.
struct ScanRespItem {
  int64_t Index = 0;
  std::string Md5;
  std::string Result;  // may hold "b", "w" and "n" together
  std::string Category;
  std::string Lang;
  std::string Rule;
};

// The client of the cloud verdict service. One client serves one scan run
// and is shared by the cloud judger's tasks and the run's event report: every
// operation is safe to call from several threads at once. Operations report
// failure only through their error; nothing is logged.
class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // Uploads a file the service does not know for a deep check; `md5` is the
  // digest the verdict named (32 lower-case hex characters).
  virtual Error DeepCheck(const std::string& path, const std::string& md5) = 0;
  // Called when the run closes; releases nothing.
  virtual void Destroy() = 0;
  // The service's version: an error only when the service cannot be reached
  // or answers success with something that is not a version record.
  virtual Result<Version> GetServerStatus() = 0;
  // Answers empty lists without asking anyone.
  virtual Result<Md5ListResp> QueryBWList(const std::vector<std::string>& md5s) = 0;
  // Asks the service for the verdict lists of these digests.
  virtual Result<Md5ListResp> QueryBWListFromCloud(const std::vector<std::string>& md5s) = 0;
  // Answers empty lists without asking anyone.
  virtual Result<Md5ListResp> QueryBWListFromLocal(const std::vector<std::string>& md5s) = 0;
  // Reports an event (such as "scan_result" with the run's summary).
  virtual Error ReportEvent(const std::string& event, const std::string& data, const std::string& version) = 0;
  // Batch verdicts, one answer item per request item the service knows.
  virtual Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) = 0;
};

}  // namespace kx
