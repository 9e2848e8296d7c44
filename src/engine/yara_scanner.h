// The one-file scanner: runs the compiled YARA rules over a file or a buffer
// of decoded script text, maps the first matching rule's metadata (for
// decoded PHP, that of the first rule with the strongest verdict) into a
// ScanResult, and for files also takes the MD5, the size and a fuzzy hash,
// which it compares with the fuzzy-hash signature list.
//
// Rule metadata read from the first matching rule:
//   "handle"  integer: > 0 black, 0 or absent suspicious, < 0 no verdict
//   "decode"  integer: 1 marks a rule that only counts on decoded script text
//   "description", "author", "date", "parttern", "lang", "tag": texts
//
// Thread safety: after set-up (decoder table, threshold) the scanner is only read,
// and every scan may run on any thread (libyara allows concurrent scans of
// one rule set). The setters are not safe against concurrent scans.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/decoder_table.h"
#include "engine/digest_task.h"
#include "engine/interfaces.h"
#include "engine/partial_scan.h"
#include "engine/scan_target.h"
#include "engine/ssdeep_index.h"
#include "engine/ssdeep_rules.h"
#include "model/records.h"
#include "rules/compiled_rules.h"

namespace kx {

inline constexpr int64_t kDefaultMaxFileSize = 2 * 1024 * 1024;
inline constexpr int64_t kDefaultMaxDecodeSize = 256 * 1024;
inline constexpr int64_t kDefaultSsdeepThreshold = 90;
// Files up to this size are read into memory once and digested, scanned and
// hashed from there; larger ones are scanned through libyara's file mapping.
inline constexpr int64_t kWholeReadLimit = 8 * 1024 * 1024;
// From this size on, a file read into memory has its MD5 and fuzzy hash taken
// on the scanner's digest helper while the rules run over the same bytes;
// below it, handing the job over costs more than the digests (measured with
// bench/scan_bench.sh).
inline constexpr int64_t kDigestOverlapBytes = 4 * 1024;
// A scanning thread keeps its read buffer for the next file up to this size
// (most web files are smaller; deep runs may scan on a few hundred threads).
inline constexpr size_t kKeptReadBuffer = 256 * 1024;

struct FileMD5 {
  std::string MD5;  // 32 lower-case hex characters; empty on failure
  int64_t Size = 0;
  bool OK = false;
};

class YaraScanner {
 public:
  // Takes the loaded rule set; it is freed with the scanner or by Destroy.
  explicit YaraScanner(CompiledRules rules);
  ~YaraScanner();
  YaraScanner(const YaraScanner&) = delete;
  YaraScanner& operator=(const YaraScanner&) = delete;

  // Replaces the signature list with the one read from `in`. On a read or
  // format error the list stays as it was and the error is returned.
  Error LoadSsdeepRules(std::istream& in);

  // The rule set's version, from its external variable "rule_version": a
  // text as stored, an integer in decimal, a float in the shortest plain
  // decimal form ("1.5", "3"). "invalid data type" for other kinds. An error
  // when the variable is missing or the rule set was destroyed.
  Result<std::string> RuleVersion() const;

  // Classifies one file. Opens it once (symbolic links are not followed,
  // FIFOs and other non-regular files are refused without blocking) and takes
  // MD5, size, rule matches and the fuzzy hash of its first 2 MiB from that
  // one descriptor. A file over kReadWholeLimit is read in part (see
  // partial_scan.h): the rules see the spans read at their own offsets, with
  // the file's real size as filesize; MD5 stays empty; it is logged. A file that cannot be opened comes back white,
  // with FileName set, empty MD5, size 0, and the open error; a failing rule scan is logged and leaves the defaults,
  // without an error.
  Result<ScanResult> ScanFile(const std::string& path) const;
  // The same over a file opened already; reports it by its path. A target
  // that could not be opened gives the result above with its open error,
  // without a log line (the caller logs it).
  Result<ScanResult> ScanFile(const ScanTarget& file) const;

  // What a file scan over bytes read already does after a rule verdict.
  enum class AfterRules {
    kFullScan,       // fuzzy hash and signature matching as always
    kStopOnVerdict,  // a black or suspicious verdict ends the scan
  };
  // The file scan of ScanFile over `data`, the bytes read from `file`
  // already (the whole file, at most kWholeReadLimit bytes): the same result
  // ScanFile gives while the file holds these bytes, Size being the length of
  // `data`. With kStopOnVerdict, a black or suspicious rule verdict comes
  // back with MD5 and size but without fuzzy hash or signature matching.
  Result<ScanResult> ScanFileBytes(const ScanTarget& file, std::string_view data, AfterRules after) const;
  // A hint before ScanFileBytes: a file of `size` bytes is about to be
  // scanned, so the digest helper, when it will be used, is woken now and is
  // ready when the rules start.
  void ExpectFile(int64_t size) const;

  // Classifies a buffer of decoded script text. FileName, Size and Ssdeep
  // stay empty; MD5 is filled only when `with_md5`. No fuzzy-hash matching.
  // Never fails (a failing rule scan is logged and leaves the defaults).
  ScanResult ScanMemory(std::string_view data, bool with_md5) const;
  // The same (without MD5) for what the PHP decoder printed: the strongest
  // verdict among the matching rules counts (black, then suspicious, then
  // none), from the first matching rule that gives it. The rules for decoded
  // text come after every raw-text rule; a raw-text rule that makes the
  // decoded text only suspicious must not hide what the decoder revealed.
  ScanResult ScanDecodedPhp(std::string_view data) const;

  // MD5 and size of a file by path: own routines first, OpenSSL's streaming
  // digest when they fail. OK is false (and MD5 empty, Size 0) when both fail.
  // Not called by the scan (it digests from the opened file); kept as part
  // of the scanner's described interface and covered by its tests.
  static FileMD5 GetFileMD5(const std::string& path);
  static std::string GetMemMD5(std::string_view data);

  // Fuzzy hash of the first min(size, 2 MiB) bytes of `in`, read at once;
  // empty when fewer bytes could be read or hashing fails (below 4096 bytes).
  // Not called by the scan (it hashes from the opened file); kept as part
  // of the scanner's described interface and covered by its tests.
  static std::string GetStreamSsdeep(std::istream& in, int64_t size);
  // Fuzzy hash of the buffer; empty below 4096 bytes or on failure.
  static std::string GetMemSsdeep(std::string_view data);
  // Fuzzy hash of the whole file (not following a final symbolic link);
  // empty on failure.
  // Not called by the scan either; kept as part of the described interface
  // and covered by its tests.
  static std::string GetFileSsdeep(const std::string& path);

  // Kept for callers that limit file sizes; no scan consults it.
  void SetMaxFileSize(int64_t size) { max_file_size_ = size; }
  int64_t MaxFileSize() const { return max_file_size_; }
  // Upper bound (exclusive) of the file size for script decoding.
  int64_t MaxDecodeSize() const { return max_decode_size_; }
  // Folder under which archives are extracted; empty: the system's one.
  const std::string& TmpDir() const { return tmp_dir_; }

  // The script decoders by file extension, set by NewScan before its run
  // walks (see decoder_table.h).
  const DecoderTable& Decoders() const { return decoders_; }
  void SetDecoders(DecoderTable table) { decoders_ = std::move(table); }
  // The table's decoders of PHP and ASP files; empty without one.
  std::shared_ptr<Decoder> PhpDecoder() const { return decoders_.DecoderOf(".php"); }
  std::shared_ptr<Decoder> AspDecoder() const { return decoders_.DecoderOf(".asp"); }
  // Sets the table's entry of PHP (ASP) files to ScanPHP (ScanASP) through
  // `d`, for scans made without a run. Defined with those scans.
  void SetPhpDecoder(std::shared_ptr<Decoder> d);
  void SetAspDecoder(std::shared_ptr<Decoder> d);

  const std::vector<SsdeepRecord>& SsdeepHashs() const { return ssdeep_hashs_; }
  // Score at or above which a signature matches (default 90).
  int64_t SsdeepMinThreshold() const { return ssdeep_min_threshold_; }
  void SetSsdeepMinThreshold(int64_t t) { ssdeep_min_threshold_ = t; }

  // Frees the rule set; later calls do nothing. Scans afterwards fail (logged)
  // and leave results white.
  void Destroy();

 private:
  // Runs the rules over `data`, or over `fd` when data is null; fills the
  // rule part of `r`. Returns libyara's error code.
  // With `strongest`, the first rule of the strongest verdict among the
  // matching ones counts instead of the first matching rule.
  int ScanRules(const std::string_view* data, int fd, ScanResult* r, bool strongest = false) const;
  // The scan of a file too large to read whole.
  Result<ScanResult> ScanFileInPart(const ScanTarget& file) const;
  // Runs the rules over the spans of `plan` of the file `fd` of `size`
  // bytes, as one scan; fills the rule part of `r`.
  int ScanRulesInPart(int fd, int64_t size, const PartPlan& plan, ScanResult* r) const;
  // Applies every signature hit, in list order, to a file's result.
  void MatchSsdeep(const std::string& hash, ScanResult* r) const;
  // Keeps a non-empty fuzzy hash in the result and matches it.
  void FinishFuzzy(std::string hash, ScanResult* r) const;

  CompiledRules engine_;
  int64_t max_file_size_ = kDefaultMaxFileSize;
  int64_t max_decode_size_ = kDefaultMaxDecodeSize;
  std::string tmp_dir_;
  DecoderTable decoders_;
  std::vector<SsdeepRecord> ssdeep_hashs_;
  SsdeepIndex ssdeep_index_;  // over ssdeep_hashs_
  int64_t ssdeep_min_threshold_ = kDefaultSsdeepThreshold;
  // The digest helper, started by the first file that needs it.
  DigestTask& DigestHelper() const;
  mutable std::once_flag digests_once_;
  mutable std::unique_ptr<DigestTask> digests_;
};

// Loads a compiled rule set from `rules` and makes a scanner without
// decoders or signatures. A rule set that libyara cannot load (a line
// "[*]yara.ReadRules error= <error>" goes to standard output) or that has no
// "rule_version" is refused with the error.
Result<std::shared_ptr<YaraScanner>> NewYaraScanner(std::istream& rules);
// The same over a rule set already loaded; takes it in every case.
Result<std::shared_ptr<YaraScanner>> NewYaraScanner(CompiledRules rules);

}  // namespace kx
