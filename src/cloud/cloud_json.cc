/*
 * Converts the cloud service's records to and from JSON with nlohmann's ordered_json, so keys come
 * out in the order they are set. Writers build an object or an array and serialize it through
 * DumpJson. Readers all go through Parse: FirstValue reads one JSON value, then a per-record fill
 * callback copies fields with the Read overloads. Any exception thrown while filling becomes the
 * returned Error, paired with a default value. A body that is JSON null yields an empty record
 * without error.
 */
#include "cloud/cloud_json.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "model/records_json.h"

namespace kx {
namespace {

using Json = nlohmann::ordered_json;

// Reads the first JSON value of `body`; what follows it is not looked at.
Result<Json> FirstValue(const std::string& body) {
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    // An empty body, or one that does not begin with JSON, lands here: the value is null and the
    // error carries the parser's text.
    return {{}, Error::New(e.what())};
  }
  return {std::move(j), Error()};
}

// Field readers: null or missing leaves the field as it is; another kind
// throws, which the parse functions turn into their error.
void Read(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // get<std::string> throws when the value is not a string, and that throw becomes the parse
  // error.
  out = it->get<std::string>();
}

template <typename Int>
void Read(const Json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Checked explicitly because get<Int> would also accept a float or a boolean and convert it.
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("json: ") + key + " is not an integer");
  out = it->get<Int>();
}

void Read(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Throws when the value is not an array or when any element is not a string.
  out = it->get<std::vector<std::string>>();
}

const Json& RequireObject(const Json& j) {
  // Each fill calls this on its first Read, so a top-level array, string or number fails with a
  // message naming its kind. Later Reads on the same value skip the check.
  if (!j.is_object()) throw std::invalid_argument("json: cannot read " + std::string(j.type_name()) + " as an object");
  return j;
}

template <typename T, typename F>
Result<T> Parse(const std::string& body, F fill) {
  auto j = FirstValue(body);
  if (j.err) return {{}, j.err};
  // Value-initialized, so fields the body leaves out stay zero or empty.
  T out{};
  try {
    // A top-level null skips filling, so the body "null" parses as an empty record with no error.
    if (!j.value.is_null()) fill(j.value, out);
  } catch (const std::exception& e) {
    return {{}, Error::New(e.what())};
  }
  return {std::move(out), Error()};
}

}  // namespace

std::string ScanRequestJson(const std::vector<ScanReqItem>& items) {
  // Always an array, so an empty item list is written as [].
  Json list = Json::array();
  for (const ScanReqItem& it : items) {
    Json j = Json::object();
    j["index"] = it.Index;
    // Only name and ssdeep are omitted when empty; index, md5, size, result and rule are always
    // written.
    if (!it.Name.empty()) j["name"] = it.Name;
    j["md5"] = it.Md5;
    j["size"] = it.Size;
    if (!it.Ssdeep.empty()) j["ssdeep"] = it.Ssdeep;
    j["result"] = it.Result;
    j["rule"] = it.Rule;
    list.push_back(std::move(j));
  }
  return DumpJson(list);
}

std::string EventJson(const Event& e) {
  Json j = Json::object();
  j["version"] = e.Version;
  j["data"] = e.Data;
  j["event"] = e.EventName;
  return DumpJson(j);
}

std::string Md5ListReqJson(const std::vector<std::string>& md5s) {
  Json j = Json::object();
  j["md5s"] = md5s;
  return DumpJson(j);
}

std::string DecodeReqJson(const std::string& data, const std::string& type, const std::string& message) {
  Json j = Json::object();
  j["data"] = data;
  if (!type.empty()) j["type"] = type;
  if (!message.empty()) j["message"] = message;
  return DumpJson(j);
}

Result<std::string> ParseDecodeResp(const std::string& body) {
  return Parse<std::string>(body, [](const Json& j, std::string& data) { Read(RequireObject(j), "data", data); });
}

Result<Version> ParseVersion(const std::string& body) {
  return Parse<Version>(body, [](const Json& j, Version& v) { Read(RequireObject(j), "app", v.App); });
}

Result<CommonResponse> ParseCommonResponse(const std::string& body) {
  return Parse<CommonResponse>(body, [](const Json& j, CommonResponse& r) {
    Read(RequireObject(j), "status", r.Status);
    Read(j, "message", r.Message);
  });
}

Result<std::vector<ScanRespItem>> ParseScanResponse(const std::string& body) {
  return Parse<std::vector<ScanRespItem>>(body, [](const Json& j, std::vector<ScanRespItem>& out) {
    // Every element must be an object. One bad element fails the whole parse, and the items read
    // before it are discarded with it.
    if (!j.is_array()) throw std::invalid_argument("json: cannot read " + std::string(j.type_name()) + " as a list");
    for (const Json& e : j) {
      ScanRespItem it;
      Read(RequireObject(e), "index", it.Index);
      Read(e, "md5", it.Md5);
      Read(e, "result", it.Result);
      Read(e, "catagory", it.Category);
      Read(e, "lang", it.Lang);
      Read(e, "rule", it.Rule);
      out.push_back(std::move(it));
    }
  });
}

Result<Md5ListResp> ParseMd5ListResp(const std::string& body) {
  return Parse<Md5ListResp>(body, [](const Json& j, Md5ListResp& r) {
    // The Read overload used for each of the four keys is chosen by the declared type of its
    // field.
    Read(RequireObject(j), "b", r.B);
    Read(j, "w", r.W);
    Read(j, "g", r.G);
    Read(j, "n", r.N);
  });
}

}  // namespace kx
