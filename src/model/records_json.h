// The JSON form of the scan records: what the result store, the cloud
// service and the run's event carry. Kept apart from records.h so that only
// the code that writes JSON compiles the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"
#include "model/records.h"

namespace kx {

nlohmann::ordered_json ToJson(const MetaResult& m);
nlohmann::ordered_json ToJson(const ScanResult& r);
nlohmann::ordered_json ToJson(const ScanRpt& r);
nlohmann::ordered_json ToJson(const YrMatch& m);
// Dumps JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string DumpJson(const nlohmann::ordered_json& j);

// JSON array of the matches ("Name", "Offset", "Data" in base64, "line_no");
// "null" for an empty list.
Result<std::string> MatchedStringToString(const YR_MATCHED& m);

}  // namespace kx
