#include "engine/yara_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// After the project header: libyara's macros clash with nlohmann/json.
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <variant>

#include "base/log.h"
#include "engine/digest_task.h"
#include "util/md5.h"
#include "util/ssdeep.h"

namespace kx {
namespace {

// Reads up to `len` bytes at `offset`, retrying short reads; returns the
// number of bytes read (fewer at the end of the file or on a read error).
size_t PreadFull(int fd, char* buf, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The rules' view of a file read in part: blocks of at most kPartBlock bytes
// at their file offsets, each reaching kBlockOverlap bytes into the next one
// of the same span so that a string across a block boundary is still seen.
constexpr int64_t kPartBlock = int64_t(16) << 20;
constexpr int64_t kBlockOverlap = int64_t(64) << 10;

struct PartBlocks {
  int fd = -1;
  uint64_t file_size = 0;
  std::vector<FileSpan> blocks;
  size_t next = 0;
  YR_MEMORY_BLOCK current{};
  std::string buffer;
};

const uint8_t* FetchPartBlock(YR_MEMORY_BLOCK* self) {
  auto* p = static_cast<PartBlocks*>(self->context);
  if (p->buffer.size() < self->size) p->buffer.resize(self->size);
  const size_t got = PreadFull(p->fd, p->buffer.data(), self->size, static_cast<off_t>(self->base));
  // A file cut short meanwhile reads as zeros past its new end.
  std::fill(p->buffer.begin() + static_cast<std::ptrdiff_t>(got),
            p->buffer.begin() + static_cast<std::ptrdiff_t>(self->size), '\0');
  return reinterpret_cast<const uint8_t*>(p->buffer.data());
}

YR_MEMORY_BLOCK* NextPartBlock(YR_MEMORY_BLOCK_ITERATOR* it) {
  auto* p = static_cast<PartBlocks*>(it->context);
  if (p->next >= p->blocks.size()) return nullptr;
  const FileSpan& b = p->blocks[p->next++];
  p->current.base = static_cast<uint64_t>(b.offset);
  p->current.size = static_cast<size_t>(b.length);
  p->current.context = p;
  p->current.fetch_data = FetchPartBlock;
  return &p->current;
}

YR_MEMORY_BLOCK* FirstPartBlock(YR_MEMORY_BLOCK_ITERATOR* it) {
  static_cast<PartBlocks*>(it->context)->next = 0;
  return NextPartBlock(it);
}

uint64_t PartFileSize(YR_MEMORY_BLOCK_ITERATOR* it) { return static_cast<PartBlocks*>(it->context)->file_size; }

std::vector<FileSpan> SplitIntoBlocks(const std::vector<FileSpan>& spans) {
  std::vector<FileSpan> blocks;
  for (const FileSpan& s : spans) {
    for (int64_t at = s.offset; at < s.End(); at += kPartBlock) {
      blocks.push_back({at, std::min(kPartBlock + kBlockOverlap, s.End() - at)});
    }
  }
  return blocks;
}

}  // namespace

namespace {

// Shortest plain decimal form of a double that reads back as the same value
// ("1.5", "3", "0.0001"; never an exponent).
std::string PlainFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double is about 330 chars
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// What the scan callback keeps: the first matching rule only, or with
// `strongest` the first of the strongest verdict among the matching rules.
struct FirstMatch {
  bool strongest = false;
  bool matched = false;
  int rank = -1;
  std::string rule;
  std::map<std::string, const YR_META*> metas;  // a later key replaces an earlier one
  YR_MATCHED strings;
};

// 2 black, 1 suspicious, 0 no verdict: the "handle" rule of FillFromFirstMatch.
int VerdictRank(const YR_RULE* rule) {
  int rank = 1;
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->identifier != nullptr && std::string_view(meta->identifier) == "handle" &&
        meta->type == META_TYPE_INTEGER) {
      rank = meta->integer > 0 ? 2 : meta->integer == 0 ? 1 : 0;
    }
  }
  return rank;
}

int CollectFirstMatch(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* first = static_cast<FirstMatch*>(user_data);
  const YR_RULE* rule = static_cast<const YR_RULE*>(message_data);
  const int rank = first->strongest ? VerdictRank(rule) : 0;
  if (first->matched && rank <= first->rank) return CALLBACK_CONTINUE;  // further matching rules do not count
  first->matched = true;
  first->rank = first->strongest ? rank : 2;
  first->rule = rule->identifier ? rule->identifier : "";
  first->metas.clear();
  first->strings.clear();
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->identifier != nullptr) first->metas[meta->identifier] = meta;
  }
  const YR_STRING* string;
  yr_rule_strings_foreach(rule, string) {
    const YR_MATCH* match;
    yr_string_matches_foreach(context, string, match) {
      YrMatch m;
      m.Name = string->identifier ? string->identifier : "";
      m.Offset = static_cast<uint64_t>(match->base + match->offset);
      if (match->data != nullptr && match->data_length > 0) {
        m.Data.assign(reinterpret_cast<const char*>(match->data), static_cast<size_t>(match->data_length));
      }
      first->strings.push_back(std::move(m));
    }
  }
  return CALLBACK_CONTINUE;
}

void FillFromFirstMatch(FirstMatch& first, ScanResult* r) {
  if (!first.matched) return;
  auto text = [&](const char* key, std::string* field) {
    auto it = first.metas.find(key);
    // A key of another kind than text leaves the field empty.
    if (it != first.metas.end() && it->second->type == META_TYPE_STRING && it->second->string)
      *field = it->second->string;
  };
  auto integer = [&](const char* key) -> int64_t {
    auto it = first.metas.find(key);
    if (it != first.metas.end() && it->second->type == META_TYPE_INTEGER) return it->second->integer;
    return 0;
  };
  text("description", &r->Description);
  text("author", &r->Author);
  text("date", &r->Date);
  text("parttern", &r->Pattern);
  text("lang", &r->Lang);
  text("tag", &r->Tag);
  r->Handle = integer("handle");
  r->Decode = integer("decode");
  r->Rule = first.rule;
  r->Matched = std::move(first.strings);
  SortByOffset(r->Matched);
  if (r->Handle == 0) {
    r->Type = RTYPE::RTYPE_SUSP;
  } else if (r->Handle > 0) {
    r->Type = RTYPE::RTYPE_BLACK;
    r->Judge = JTYPE::JTYPE_YARA;
  }
  // A negative handle gives no verdict: the rule data stays, the type too.
}

// A file's result before its scan: white, under the file's path; with the
// open error for a file that could not be opened.
Result<ScanResult> WhiteFileResult(const ScanTarget& file) {
  Result<ScanResult> out;
  out.value.FileName = file.Path();
  out.value.Type = RTYPE::RTYPE_WHITE;
  if (!file.ok()) out.err = file.OpenError();
  return out;
}

// Removes the first occurrence of `what` from `s`.
void RemoveFirst(std::string* s, std::string_view what) {
  auto pos = s->find(what);
  if (pos != std::string::npos) s->erase(pos, what.size());
}

}  // namespace

YaraScanner::YaraScanner(CompiledRules rules) : engine_(std::move(rules)) {}

YaraScanner::~YaraScanner() = default;

void YaraScanner::Destroy() { engine_.Reset(); }

Error YaraScanner::LoadSsdeepRules(std::istream& in) {
  auto list = ReadSsdeepRules(in);
  if (list.err) return list.err;
  ssdeep_hashs_ = std::move(list.value);
  ssdeep_index_ = SsdeepIndex(ssdeep_hashs_);
  return {};
}

Result<std::string> YaraScanner::RuleVersion() const {
  Result<std::string> out;
  auto v = engine_.ReadStandaloneVariable("rule_version");
  if (v.err) {
    PlainLog("[yscan] read rule_version error: {}", v.err);
    out.err = v.err;
    return out;
  }
  if (auto* i = std::get_if<int64_t>(&v.value)) {
    out.value = std::to_string(*i);
  } else if (auto* f = std::get_if<double>(&v.value)) {
    out.value = PlainFloat(*f);
  } else if (auto* t = std::get_if<std::string>(&v.value)) {
    out.value = *t;
  } else {
    out.value = "invalid data type";
  }
  return out;
}

int YaraScanner::ScanRules(const std::string_view* data, int fd, ScanResult* r, bool strongest) const {
  if (!engine_) return ERROR_INVALID_ARGUMENT;
  FirstMatch first;
  first.strongest = strongest;
  int rc;
  if (data != nullptr) {
    static const char kEmpty[1] = {0};
    const char* bytes = data->data() != nullptr ? data->data() : kEmpty;
    rc = yr_rules_scan_mem(engine_.get(), reinterpret_cast<const uint8_t*>(bytes), data->size(), SCAN_FLAGS_FAST_MODE,
                           CollectFirstMatch, &first, 0);
  } else {
    rc = yr_rules_scan_fd(engine_.get(), fd, SCAN_FLAGS_FAST_MODE, CollectFirstMatch, &first, 0);
  }
  // A failed scan leaves the result's defaults, whatever was reported.
  if (rc == ERROR_SUCCESS) FillFromFirstMatch(first, r);
  return rc;
}

int YaraScanner::ScanRulesInPart(int fd, int64_t size, const PartPlan& plan, ScanResult* r) const {
  if (!engine_) return ERROR_INVALID_ARGUMENT;
  PartBlocks blocks;
  blocks.fd = fd;
  blocks.file_size = static_cast<uint64_t>(size);
  blocks.blocks = SplitIntoBlocks(plan.spans);
  YR_MEMORY_BLOCK_ITERATOR it{};
  it.context = &blocks;
  it.first = FirstPartBlock;
  it.next = NextPartBlock;
  it.file_size = PartFileSize;
  it.last_error = ERROR_SUCCESS;
  FirstMatch first;
  const int rc = yr_rules_scan_mem_blocks(engine_.get(), &it, SCAN_FLAGS_FAST_MODE, CollectFirstMatch, &first, 0);
  if (rc != ERROR_SUCCESS) return rc;
  FillFromFirstMatch(first, r);
  // Overlapping blocks may report a string twice at the same offset.
  auto same = [](const YrMatch& a, const YrMatch& b) { return a.Offset == b.Offset && a.Name == b.Name; };
  r->Matched.erase(std::unique(r->Matched.begin(), r->Matched.end(), same), r->Matched.end());
  return rc;
}

Result<ScanResult> YaraScanner::ScanFileInPart(const ScanTarget& file) const {
  Result<ScanResult> out = WhiteFileResult(file);
  if (out.err) return out;
  ScanResult& r = out.value;
  r.Size = file.Size();
  const PartPlan plan = PlanPartRead(file.Fd(), file.Size());
  PlainLog("[yscan] {}: {} bytes, too large to read whole: scanned {} bytes (first and last {} MiB{}{}), no MD5",
           file.Path(), file.Size(), plan.Bytes(), kPartEdge >> 20, plan.sparse ? " and data between holes" : "",
           plan.budget_used_up ? fmt::format(" up to {} MiB", kSparseDataBudget >> 20) : "");
  int rc = ScanRulesInPart(file.Fd(), file.Size(), plan, &r);
  if (rc != ERROR_SUCCESS) PlainLog("[yscan] scan file descriptor {} {}", file.Path(), YaraErrorText(rc));
  std::string head(static_cast<size_t>(kSsdeepMaxBytes), '\0');
  // A short read gives no fuzzy hash rather than one of zero padding.
  if (PreadFull(file.Fd(), head.data(), head.size(), 0) != head.size()) head.clear();
  FinishFuzzy(FuzzyOrEmpty(head), &r);
  return out;
}

void YaraScanner::MatchSsdeep(const std::string& hash, ScanResult* r) const {
  ssdeep_index_.ForEachMatch(hash, ssdeep_min_threshold_, [&](size_t i) {
    const SsdeepRecord& sig = ssdeep_hashs_[i];
    r->Judge = JTYPE::JTYPE_LOCALSSDEEP;
    r->Type = RTYPE::RTYPE_BLACK;
    r->CloudType = RTYPE::RTYPE_BLACK;
    r->Rule = fmt::format("rule_ssdeep_{}", sig.SsdeepId);
    r->Matched = YR_MATCHED{YrMatch{r->Rule, 0, sig.Hash, 0}};
    if (!r->Description.empty()) {
      RemoveFirst(&r->Description, "疑似");
    } else {
      r->Description = sig.Category;
    }
    r->Lang = sig.Language;
  });
}

Result<ScanResult> YaraScanner::ScanFile(const std::string& path) const {
  ScanTarget file = ScanTarget::Open(path);
  if (!file.ok()) PlainLog("[yscan] open file {} {}", path, file.OpenError());
  return ScanFile(file);
}

Result<ScanResult> YaraScanner::ScanFile(const ScanTarget& file) const {
  if (file.ok() && file.Size() <= kWholeReadLimit) {
    // Small file (the common case): one read, then everything from memory.
    // The read buffer is the thread's own and is kept for the next file, so
    // that a file costs neither an allocation nor clearing its bytes.
    thread_local std::string buffer;
    ExpectFile(file.Size());
    const size_t want = static_cast<size_t>(file.Size());
    if (buffer.size() < want) buffer.resize(want);
    const size_t got = PreadFull(file.Fd(), buffer.data(), want, 0);
    auto out = ScanFileBytes(file, std::string_view(buffer.data(), got), AfterRules::kFullScan);
    if (buffer.size() > kKeptReadBuffer) std::string().swap(buffer);
    return out;
  }
  if (file.ok() && ReadInPart(file.Size())) return ScanFileInPart(file);
  Result<ScanResult> out = WhiteFileResult(file);
  if (out.err) return out;
  ScanResult& r = out.value;
  // Large file: stream the digest, let libyara map the file, and read the
  // head for the fuzzy hash, all through the same descriptor.
  const int64_t file_size = file.Size();
  Md5 md5;
  std::string chunk(1 << 20, '\0');
  int64_t off = 0;
  while (off < file_size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(chunk.size(), file_size - off));
    size_t got = PreadFull(file.Fd(), chunk.data(), want, static_cast<off_t>(off));
    md5.Update(chunk.data(), got);
    off += static_cast<int64_t>(got);
    if (got < want) break;  // end of file or read error: digest what was read
  }
  r.MD5 = md5.HexDigest();
  r.Size = off;
  int rc = ScanRules(nullptr, file.Fd(), &r);
  if (rc != ERROR_SUCCESS) PlainLog("[yscan] scan file descriptor {} {}", file.Path(), YaraErrorText(rc));
  std::string head;
  head.resize(static_cast<size_t>(std::min<int64_t>(r.Size, kSsdeepMaxBytes)));
  // A short read gives no fuzzy hash rather than one of zero padding.
  if (PreadFull(file.Fd(), head.data(), head.size(), 0) != head.size()) head.clear();
  FinishFuzzy(FuzzyOrEmpty(head), &r);
  return out;
}

Result<ScanResult> YaraScanner::ScanFileBytes(const ScanTarget& file, std::string_view data, AfterRules after) const {
  Result<ScanResult> out = WhiteFileResult(file);
  if (out.err) return out;
  ScanResult& r = out.value;
  r.Size = static_cast<int64_t>(data.size());
  const std::string_view head = data.substr(0, static_cast<size_t>(std::min<int64_t>(r.Size, kSsdeepMaxBytes)));
  // Below the overlap size the hand-off costs more than the digests; the
  // helper may also be busy with another thread's file.
  const bool overlap = r.Size >= kDigestOverlapBytes && DigestHelper().Start(data, head);
  int rc = ScanRules(&data, -1, &r);
  Digests digests = overlap ? DigestHelper().Finish() : TakeDigests(data, head);
  if (rc != ERROR_SUCCESS) PlainLog("[yscan] scan file descriptor {} {}", file.Path(), YaraErrorText(rc));
  r.MD5 = std::move(digests.md5);
  const bool found = r.Type == RTYPE::RTYPE_BLACK || r.Type == RTYPE::RTYPE_SUSP;
  if (after == AfterRules::kStopOnVerdict && found) return out;
  FinishFuzzy(std::move(digests.fuzzy), &r);
  return out;
}

void YaraScanner::ExpectFile(int64_t size) const {
  if (size >= kDigestOverlapBytes && size <= kWholeReadLimit) DigestHelper().Expect();
}

void YaraScanner::FinishFuzzy(std::string hash, ScanResult* r) const {
  if (hash.empty()) return;
  r->Ssdeep = std::move(hash);
  MatchSsdeep(r->Ssdeep, r);
}

DigestTask& YaraScanner::DigestHelper() const {
  std::call_once(digests_once_, [&] { digests_ = std::make_unique<DigestTask>(); });
  return *digests_;
}

ScanResult YaraScanner::ScanMemory(std::string_view data, bool with_md5) const {
  ScanResult r;
  r.Type = RTYPE::RTYPE_WHITE;
  if (with_md5) r.MD5 = GetMemMD5(data);
  int rc = ScanRules(&data, -1, &r);
  if (rc != ERROR_SUCCESS) PlainLog("[yscan] {}", YaraErrorText(rc));
  return r;
}

ScanResult YaraScanner::ScanDecodedPhp(std::string_view data) const {
  ScanResult r;
  r.Type = RTYPE::RTYPE_WHITE;
  int rc = ScanRules(&data, -1, &r, true);
  if (rc != ERROR_SUCCESS) PlainLog("[yscan] {}", YaraErrorText(rc));
  return r;
}

FileMD5 YaraScanner::GetFileMD5(const std::string& path) {
  auto digest = MD5FileByNativeEx(path);
  if (digest.err) digest = MD5FileByStreamEx(path);  // own routines first, then OpenSSL's
  if (digest.err) return FileMD5{};
  return FileMD5{digest.value.MD5, digest.value.Size, true};
}

std::string YaraScanner::GetMemMD5(std::string_view data) { return Md5Hex(data); }

std::string YaraScanner::GetStreamSsdeep(std::istream& in, int64_t size) {
  const int64_t n = std::clamp<int64_t>(size, 0, kSsdeepMaxBytes);
  std::string buf(static_cast<size_t>(n), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  if (in.gcount() != n) return {};  // short read: no hash of zero padding
  return FuzzyOrEmpty(buf);
}

std::string YaraScanner::GetMemSsdeep(std::string_view data) { return FuzzyOrEmpty(data); }

std::string YaraScanner::GetFileSsdeep(const std::string& path) {
  ScanTarget file = ScanTarget::Open(path);
  if (!file.ok()) return {};
  auto h = ssdeep::FuzzyFile(file.Fd());
  return h.err ? std::string() : h.value;
}

Result<std::shared_ptr<YaraScanner>> NewYaraScanner(CompiledRules rules) {
  Result<std::shared_ptr<YaraScanner>> out;
  auto scanner = std::make_shared<YaraScanner>(std::move(rules));
  auto version = scanner->RuleVersion();
  if (version.err) {
    out.err = version.err;
    return out;
  }
  out.value = std::move(scanner);
  return out;
}

Result<std::shared_ptr<YaraScanner>> NewYaraScanner(std::istream& rules) {
  Result<std::shared_ptr<YaraScanner>> out;
  std::string bytes((std::istreambuf_iterator<char>(rules)), std::istreambuf_iterator<char>());
  Result<CompiledRules> loaded;
  if (rules.bad()) {
    loaded.err = Error::New("read error");
  } else {
    loaded = CompiledRules::Load(bytes);
  }
  if (loaded.err) {
    std::fputs(fmt::format("[*]yara.ReadRules error= {}\n", loaded.err).c_str(), stdout);
    std::fflush(stdout);
    out.err = loaded.err;
    return out;
  }
  return NewYaraScanner(std::move(loaded.value));
}

}  // namespace kx
