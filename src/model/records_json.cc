/*
 * Builds nlohmann ordered_json objects from the scan records. Ordered JSON keeps keys in insertion
 * order, so the output's field order follows the order of the assignments here. One helper writes
 * the MetaResult keys for both the MetaResult and the ScanResult forms, so a ScanResult puts those
 * keys first and its own after them. Empty match lists and absent tallies become JSON null rather
 * than empty containers.
 */
#include "model/records_json.h"

#include "base/base64.h"

namespace kx {

nlohmann::ordered_json ToJson(const YrMatch& m) {
  nlohmann::ordered_json j;
  j["Name"] = m.Name;
  j["Offset"] = m.Offset;
  // Matched bytes may be arbitrary binary, so they are written as base64 rather than as a raw JSON
  // string.
  j["Data"] = Base64Encode(m.Data);
  j["line_no"] = m.LineNo;
  return j;
}

static nlohmann::ordered_json MatchesJson(const YR_MATCHED& m) {
  // An empty list gives null, not [], so an empty match set dumps as "null".
  if (m.empty()) return nullptr;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& x : m) arr.push_back(ToJson(x));
  return arr;
}

std::string DumpJson(const nlohmann::ordered_json& j) {
  // Indent -1 gives compact output without newlines, and ensure_ascii false leaves valid UTF-8
  // unescaped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> MatchedStringToString(const YR_MATCHED& m) {
  // Library exceptions are caught here and come back as an Error with an empty string.
  try {
    return {DumpJson(MatchesJson(m)), Error()};
  } catch (const std::exception& e) {
    return {"", Error::New(e.what())};
  }
}

static void PutMeta(nlohmann::ordered_json& j, const MetaResult& m) {
  j["scan"] = m.Scan;
  j["handle"] = m.Handle;
  j["lang"] = m.Lang;
  j["option"] = m.Option;
  j["author"] = m.Author;
  j["version"] = m.Version;
  j["decode"] = m.Decode;
  j["date"] = m.Date;
  j["description"] = m.Description;
  j["suggest_op"] = m.SuggestOp;
  j["pattern"] = m.Pattern;
  j["tag"] = m.Tag;
  j["rule"] = m.Rule;
  j["yr_matched"] = MatchesJson(m.Matched);
}

nlohmann::ordered_json ToJson(const MetaResult& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutMeta(j, m);
  return j;
}

nlohmann::ordered_json ToJson(const ScanResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutMeta(j, r);
  j["id"] = r.ID;
  j["md5"] = r.MD5;
  j["size"] = r.Size;
  j["filename"] = r.FileName;
  j["subname"] = r.SubName;
  // Enums are written as their stored integers, e.g. RTYPE_SUSP as 3 and JTYPE_CLOUDMD5 as 11.
  j["type"] = static_cast<int>(r.Type);
  j["cloud_type"] = static_cast<int>(r.CloudType);
  j["judge"] = static_cast<int>(r.Judge);
  j["decoder"] = r.Decoder;
  j["ssdeep"] = r.Ssdeep;
  return j;
}

static nlohmann::ordered_json TallyJson(const std::optional<std::map<std::string, int64_t>>& m) {
  // nullopt becomes null, while a present but empty map becomes {}.
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;  // std::map iterates in byte order
  return j;
}

nlohmann::ordered_json ToJson(const ScanRpt& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b_count"] = r.BlackCount;
  j["w_count"] = r.WhiteCount;
  j["s_count"] = r.SuspCount;
  j["cloud_valid"] = r.CloudValid;
  j["jw_count"] = r.JwCount;
  j["jb_count"] = r.JbCount;
  j["m_count"] = r.MatchCount;
  j["f_total"] = r.FileTotal;
  j["start_time"] = r.ScanStart.RFC3339();
  j["end_time"] = r.ScanEnd.RFC3339();
  j["cost"] = r.Seconds;
  j["rule_version"] = r.RuleVersion;
  j["app_version"] = r.AppVersion;
  j["Matched"] = TallyJson(r.Matched);
  j["BWMatched"] = TallyJson(r.BWMatched);
  return j;
}

}  // namespace kx
