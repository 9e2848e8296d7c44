// JSON forms of the cloud service's records. Keys are written in a fixed
// order; texts that are not UTF-8 are written with replacement characters.
// Readers ignore keys they do not know and leave missing ones empty; a value
// of the wrong kind, or a body that does not start with a JSON value, is an
// error. Only the first JSON value of a body is read.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/cloud_api.h"

namespace kx {

// The service's answer to a failed call.
struct CommonResponse {
  int32_t Status = 0;
  std::string Message;
};

// An event report ("scan_result", "crash").
struct Event {
  std::string Version;
  std::string Data;
  std::string EventName;  // "event"
};

std::string ScanRequestJson(const std::vector<ScanReqItem>& items);
std::string EventJson(const Event& e);
std::string Md5ListReqJson(const std::vector<std::string>& md5s);
// The remote-decode request: "data", then "type" and "message" when not empty.
std::string DecodeReqJson(const std::string& data, const std::string& type, const std::string& message);

Result<Version> ParseVersion(const std::string& body);
Result<CommonResponse> ParseCommonResponse(const std::string& body);
Result<std::vector<ScanRespItem>> ParseScanResponse(const std::string& body);
Result<Md5ListResp> ParseMd5ListResp(const std::string& body);
// The "data" text of a remote-decode answer.
Result<std::string> ParseDecodeResp(const std::string& body);

}  // namespace kx
