// What the engine needs of the cloud verdict client. The client itself lives
// in src/cloud; the engine sees only this interface.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kx {

// One file of a batch verdict request.
struct ScanReqItem {
  int64_t Index = 0;
  std::string Name;    // left out of the JSON when empty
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
  std::string Result;
  std::string Catagory;
  std::string Lang;
  std::string Rule;
};

class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // Uploads a file the service does not know for a deep check.
  virtual Error DeepCheck(const std::string& path, const std::string& md5) = 0;
  virtual void Destroy() = 0;
  // Batch verdicts.
  virtual Result<std::vector<ScanRespItem>> Scan(const std::vector<ScanReqItem>& items) = 0;
  virtual Error ReportEvent(const std::string& event, const std::string& data, const std::string& version) = 0;
};

}  // namespace kx
