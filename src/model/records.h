// The records and verdict types that the stages of a scan hand to each other
// and to the front end and the result store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"

namespace kx {

// The verdict of one file. The numbers are stored and sent as they are.
enum class RTYPE : int {
  RTYPE_UNKNOWN = 0,
  RTYPE_BLACK = 1,
  RTYPE_WHITE = 2,
  RTYPE_SUSP = 3,
  RTYPE_GRAY = 4,
  RTYPE_NOTEXIST = 5,
};

// What gave the verdict. The numbers are stored and sent as they are.
enum class JTYPE : int {
  JTYPE_YARA = 0,
  JTYPE_LOCALMD5 = 10,
  JTYPE_CLOUDMD5 = 11,
  JTYPE_LOCALSSDEEP = 12,
  JTYPE_CLOUDSSDEEP = 13,
  JTYPE_CUSTOM = 50,
};

// "RTYPE_BLACK", ...; "RTYPE(6)" for values without a name.
std::string ToString(RTYPE t);
std::string ToString(JTYPE t);

// One matched string of a rule.
struct YrMatch {
  std::string Name;     // identifier of the string inside its rule
  uint64_t Offset = 0;  // byte offset in the scanned data
  std::string Data;     // the matched bytes
  int64_t LineNo = 0;   // always 0 as the engine makes it
};

// Kept in ascending order of Offset.
using YR_MATCHED = std::vector<YrMatch>;
void SortByOffset(YR_MATCHED& m);

// Metadata of the first rule that matched a file, and its matched strings.
struct MetaResult {
  int64_t Scan = 0;
  int64_t Handle = 0;  // > 0 black, 0 suspicious, < 0 no verdict
  std::string Lang;
  int64_t Option = 0;
  std::string Author;
  std::string Version;
  int64_t Decode = 0;  // 1: the rule counts only on decoded script text
  std::string Date;
  std::string Description;
  int64_t SuggestOp = 0;
  std::string Pattern;
  std::string Tag;
  std::string Rule;
  YR_MATCHED Matched;
};

// The verdict record of one scanned file. Ownership passes walker -> judger
// input queue -> judger -> output queue -> consumer; no stage touches a
// result after handing it on.
struct ScanResult : MetaResult {
  uint64_t ID = 0;
  std::string MD5;  // 32 lower-case hex characters, or empty
  int64_t Size = 0;
  std::string FileName;  // path as the walker gave it (the archive's for archives)
  std::string SubName;
  RTYPE Type = RTYPE::RTYPE_UNKNOWN;
  RTYPE CloudType = RTYPE::RTYPE_UNKNOWN;
  JTYPE Judge = JTYPE::JTYPE_YARA;
  std::string Decoder;
  std::string Ssdeep;
};

using ScanResultPtr = std::unique_ptr<ScanResult>;
using ResultQueue = BoundedQueue<ScanResultPtr>;
using PercentQueue = BoundedQueue<int>;

// "<FileName> <black|white|suspicious|> <Description>\n".
std::string ToString(const ScanResult& r);

// A point in time with the zone offset it was taken in. Unset means the
// zero time (year 1, UTC).
struct Timestamp {
  bool set = false;
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t utc_offset_seconds = 0;

  static Timestamp Now();
  static Timestamp FromUnix(int64_t seconds, int32_t nanos, int32_t utc_offset_seconds);
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
  // zone offset ("Z" for UTC); "0001-01-01T00:00:00Z" when unset.
  std::string RFC3339() const;
  // Parses an RFC 3339 time (a fraction and a zone offset or "Z" are
  // allowed); nullopt when malformed or out of range.
  static std::optional<Timestamp> ParseRFC3339(std::string_view text);
  double SecondsSince(const Timestamp& earlier) const;
};

// Counters and times of one scan run.
struct ScanRpt {
  int64_t BlackCount = 0;
  int64_t WhiteCount = 0;
  int64_t SuspCount = 0;
  bool CloudValid = false;
  int64_t JwCount = 0;
  int64_t JbCount = 0;
  int64_t MatchCount = 0;
  int64_t FileTotal = 0;
  Timestamp ScanStart;
  Timestamp ScanEnd;
  int64_t Seconds = 0;
  std::string RuleVersion;
  std::string AppVersion;
  // nullopt: never created (written as JSON null).
  std::optional<std::map<std::string, int64_t>> Matched;
  std::optional<std::map<std::string, int64_t>> BWMatched;
};

using CLOUD_PROCESS_FLAGS = uint32_t;

// The options of one scan run, filled by the front end.
struct ScanOption {
  CLOUD_PROCESS_FLAGS JUDGE_FLAG = 0;
  std::vector<std::string> ExcludeExts;  // with the dot
  std::vector<std::string> IncludeExts;  // when non-empty, the only ones scanned
  std::string ApiDomain;
  std::string CacheName;
  std::string PHPBin;
  bool PHPDeep = false;
  // Deep-decode children of a deep run (KX_PHPDEEP_BATCH); below 1: one.
  int PHPDeepBatch = 0;
  int64_t MinSsdeepThreshold = 0;
  // Files the run itself uses (executable, result database, configuration,
  // report ...): never scanned, wherever the walk meets them. The run adds
  // CacheName itself.
  std::vector<std::string> OwnFiles;

  // Derived by MustBuild.
  std::set<std::string> excludeMap;
  std::set<std::string> includeMap;
  std::function<bool(const std::string& ext)> skipExt;
};

// Options of the cloud judger.
struct NCloudOption {
  std::string API;
  std::string Cache;
  int64_t UploadLimit = 128;
};

// Fixed engine errors, compared by identity.
const Error& ErrCloudInvalid();  // "cloud invalid"
const Error& ErrDone();          // "DONE"

}  // namespace kx
