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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.h"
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

std::string HashOrEmpty(std::string_view data) {
  if (static_cast<int64_t>(data.size()) < kSsdeepMinBytes) return {};
  auto h = ssdeep::FuzzyBytes(data);
  return h.err ? std::string() : h.value;
}

}  // namespace

// The digest task: takes the MD5 and the fuzzy hash of one buffer while the
// caller runs the rules over it, so a large file costs about the longer of the
// two instead of their sum. One task per scanner, serving every scanning
// thread in turn; each caller waits for its own job before it returns, so the
// buffer outlives the job.
class DigestTask {
 public:
  struct Job {
    std::string_view data;  // the whole file
    std::string_view head;  // what the fuzzy hash covers
    std::string md5;
    std::string fuzzy;
    bool done = false;
  };

  DigestTask() : thread_([this] { Serve(); }) {}
  ~DigestTask() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    thread_.join();
  }
  DigestTask(const DigestTask&) = delete;
  DigestTask& operator=(const DigestTask&) = delete;

  void Submit(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(job);
    }
    work_cv_.notify_one();
  }

  void Wait(Job* job) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return job->done; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job->md5 = Md5Hex(job->data);
      job->fuzzy = HashOrEmpty(job->head);
      lock.lock();
      job->done = true;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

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

// What the scan callback keeps: the first matching rule only.
struct FirstMatch {
  bool matched = false;
  std::string rule;
  std::map<std::string, const YR_META*> metas;  // a later key replaces an earlier one
  YR_MACHED strings;
};

int CollectFirstMatch(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* first = static_cast<FirstMatch*>(user_data);
  if (first->matched) return CALLBACK_CONTINUE;  // further matching rules do not count
  const YR_RULE* rule = static_cast<const YR_RULE*>(message_data);
  first->matched = true;
  first->rule = rule->identifier ? rule->identifier : "";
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
        m.Data.assign(reinterpret_cast<const char*>(match->data),
                      static_cast<size_t>(match->data_length));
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
    r->Type = RTYPE_SUSP;
  } else if (r->Handle > 0) {
    r->Type = RTYPE_BLACK;
    r->Judge = JTYPE_YARA;
  }
  // A negative handle gives no verdict: the rule data stays, the type too.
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

int YaraScanner::ScanRules(const std::string_view* data, int fd, ScanResult* r) const {
  if (!engine_) return ERROR_INVALID_ARGUMENT;
  FirstMatch first;
  int rc;
  if (data != nullptr) {
    static const char kEmpty[1] = {0};
    const char* bytes = data->data() != nullptr ? data->data() : kEmpty;
    rc = yr_rules_scan_mem(engine_.get(), reinterpret_cast<const uint8_t*>(bytes), data->size(),
                           SCAN_FLAGS_FAST_MODE, CollectFirstMatch, &first, 0);
  } else {
    rc = yr_rules_scan_fd(engine_.get(), fd, SCAN_FLAGS_FAST_MODE, CollectFirstMatch, &first, 0);
  }
  // A failed scan leaves the result's defaults, whatever was reported.
  if (rc == ERROR_SUCCESS) FillFromFirstMatch(first, r);
  return rc;
}

void YaraScanner::MatchSsdeep(const std::string& hash, ScanResult* r) const {
  ssdeep_index_.ForEachMatch(hash, ssdeep_min_threshold_, [&](size_t i) {
    const SsdeepRecord& sig = ssdeep_hashs_[i];
    r->Judge = JTYPE_LOCALSSDEEP;
    r->Type = RTYPE_BLACK;
    r->CloudType = RTYPE_BLACK;
    r->Rule = fmt::format("rule_ssdeep_{}", sig.SsdeepId);
    r->Matched = YR_MACHED{YrMatch{r->Rule, 0, sig.Hash, 0}};
    if (!r->Description.empty()) {
      RemoveFirst(&r->Description, "疑似");
    } else {
      r->Description = sig.Catagory;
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
  Result<ScanResult> out;
  ScanResult& r = out.value;
  r.FileName = file.Path();
  r.Type = RTYPE_WHITE;
  if (!file.ok()) {
    out.err = file.OpenError();
    return out;
  }
  const std::string& path = file.Path();
  const int64_t file_size = file.Size();

  std::string hash;  // fuzzy hash of the first min(size, 2 MiB) bytes
  int rc;
  if (file_size <= kWholeReadLimit) {
    // Small file (the common case): one read, then everything from memory.
    std::string buf(static_cast<size_t>(file_size), '\0');
    buf.resize(PreadFull(file.Fd(), buf.data(), buf.size(), 0));
    r.Size = static_cast<int64_t>(buf.size());
    const std::string_view view(buf);
    const std::string_view head_view = view.substr(0, static_cast<size_t>(std::min<int64_t>(r.Size, kSsdeepMaxBytes)));
    if (r.Size >= kDigestOverlapBytes) {
      DigestTask::Job job{view, head_view, {}, {}, false};
      DigestTask& digests = Digests();
      digests.Submit(&job);
      rc = ScanRules(&view, -1, &r);
      digests.Wait(&job);
      r.MD5 = std::move(job.md5);
      hash = std::move(job.fuzzy);
    } else {
      r.MD5 = Md5Hex(view);
      rc = ScanRules(&view, -1, &r);
      hash = HashOrEmpty(head_view);
    }
  } else {
    // Large file: stream the digest, let libyara map the file, and read the
    // head for the fuzzy hash, all through the same descriptor.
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
    rc = ScanRules(nullptr, file.Fd(), &r);
    std::string head;
    head.resize(static_cast<size_t>(std::min<int64_t>(r.Size, kSsdeepMaxBytes)));
    // A short read gives no fuzzy hash rather than one of zero padding.
    if (PreadFull(file.Fd(), head.data(), head.size(), 0) != head.size()) head.clear();
    hash = HashOrEmpty(head);
  }
  if (rc != ERROR_SUCCESS) {
    PlainLog("[yscan] scan file descriptor {} {}", path, YaraErrorText(rc));
  }

  if (!hash.empty()) {
    r.Ssdeep = hash;
    MatchSsdeep(hash, &r);
  }
  return out;
}

DigestTask& YaraScanner::Digests() const {
  std::call_once(digests_once_, [&] { digests_ = std::make_unique<DigestTask>(); });
  return *digests_;
}

ScanResult YaraScanner::ScanMemory(std::string_view data, bool with_md5) const {
  ScanResult r;
  r.Type = RTYPE_WHITE;
  if (with_md5) r.MD5 = GetMemMD5(data);
  int rc = ScanRules(&data, -1, &r);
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
  return HashOrEmpty(buf);
}

std::string YaraScanner::GetMemSsdeep(std::string_view data) { return HashOrEmpty(data); }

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
