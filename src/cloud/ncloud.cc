/*
 * Adds a cloud verdict stage between two bounded queues. Results pushed into inCh_ are batched by
 * JudgeLoop's thread, up to limits_.batch or until the flush deadline passes. Each batch is sent
 * through CloudAPI::Scan and the verdicts are merged into the results and the run's report; black
 * and suspicious results are passed to outCh_. Files the service marks "n" are queued, up to
 * deep_checks per run, for DeepLoop's thread to upload. Close ends the input, and JudgeLoop then
 * flushes and closes both downstream queues. NewCloudJudger checks the service status before
 * building a stage.
 */
#include "cloud/ncloud.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/log.h"
#include "cloud/cloud_client.h"
#include "engine/judgers.h"
#include "util/paths.h"

namespace kx {
namespace {

constexpr size_t kQueueCapacity = 256;

// Maps the local verdict to the letter the service expects; other types send empty text.
std::string RequestResult(RTYPE t) {
  switch (t) {
    case RTYPE::RTYPE_BLACK: return "b";
    case RTYPE::RTYPE_WHITE: return "w";
    case RTYPE::RTYPE_SUSP: return "g";
    default: return "";
  }
}

// PHP rules are not trusted on Java-family files: a suspicious hit there is
// dropped unless the service confirms it.
bool IsJavaFamilyFile(const std::string& name) {
  // Lower-cased so that, for example, "App.JAR" matches ".jar".
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext : {".jar", ".ear", ".jsp", ".war", ".java"}) {
    const size_t n = std::char_traits<char>::length(ext);
    if (lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0) return true;
  }
  return false;
}

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  // Without this check, find("") would match at 0 and insert the replacement at the front.
  if (what.empty()) return;
  if (auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

NCloud::NCloud(std::shared_ptr<CloudAPI> api, RunTallies& run, NCloudLimits limits)
    : cloudApi_(std::move(api)),
      p_(run),
      limits_(limits),
      inCh_(std::make_shared<ResultQueue>(kQueueCapacity)),
      outCh_(std::make_shared<ResultQueue>(kQueueCapacity)),
      deepCh_(std::make_shared<DeepQueue>(static_cast<size_t>(std::max<int64_t>(limits.deep_checks, 1)))) {
  buf_.reserve(limits_.batch);
  // The threads start in the body, after every member they use has been constructed.
  deepTask_ = std::thread([this] { DeepLoop(); });
  judgeTask_ = std::thread([this] { JudgeLoop(); });
}

NCloud::~NCloud() { Close(); }

void NCloud::Close() {
  inCh_->Close();
  // The judge thread is joined first: it flushes the buffer and closes deepCh_, and only then can
  // DeepLoop's Receive end.
  if (judgeTask_.joinable()) judgeTask_.join();
  if (deepTask_.joinable()) deepTask_.join();
}

void NCloud::JudgeLoop() {
  using Clock = std::chrono::steady_clock;
  // The deadline is reset only when it passes, not after a full batch, so a partial batch waits at
  // most one flush period.
  auto deadline = Clock::now() + limits_.flush;
  for (;;) {
    bool ended = false;
    std::optional<ScanResultPtr> got = inCh_->ReceiveUntil(deadline, &ended);
    if (ended) break;
    if (!got) {
      if (!buf_.empty()) RunBatch();
      deadline = Clock::now() + limits_.flush;
      continue;
    }
    ScanResultPtr r = std::move(*got);
    if (!r) continue;
    // White results without ssdeep are counted here and are neither sent to the service nor
    // forwarded.
    if (r->Type == RTYPE::RTYPE_WHITE && r->Ssdeep.empty()) {
      p_.UpdateReport([](ScanRpt& rpt) { rpt.WhiteCount += 1; });
      continue;
    }
    buf_.push_back(std::move(r));
    if (buf_.size() >= limits_.batch) RunBatch();
  }
  // The rest is flushed before the outputs close, so consumers receive every forwarded result
  // before the end.
  if (!buf_.empty()) RunBatch();
  outCh_->Close();
  deepCh_->Close();
}

void NCloud::DeepLoop() {
  while (auto e = deepCh_->Receive()) {
    (void)cloudApi_->DeepCheck(e->FileName, e->MD5);  // a failed upload changes no verdict
  }
}

void NCloud::RunBatch() {
  std::vector<ScanReqItem> items;
  items.reserve(buf_.size());
  for (const ScanResultPtr& r : buf_) {
    ScanReqItem it;
    // fidx_ keeps growing across batches, so each batch's indexes are contiguous from its first,
    // which Merge relies on.
    it.Index = fidx_++;
    it.Name = r->FileName;
    it.Md5 = r->MD5;
    it.Size = r->Size;
    it.Ssdeep = r->Ssdeep;
    it.Rule = r->Rule;
    it.Result = RequestResult(r->Type);
    items.push_back(std::move(it));
  }
  auto answers = cloudApi_->Scan(items);
  if (answers.err) {
    // Only the first failure of the process is logged: a service that went
    // away would otherwise repeat the line under the progress line for every
    // batch.
    static std::once_flag logged;
    std::call_once(logged, [&] { PlainLog("\n cloud scan error: {}", answers.err); });
    // On failure every buffered result is counted and forwarded with its local verdict, white ones
    // included, unlike Merge.
    ForwardUnjudged();
  } else {
    Merge(answers.value, items);
  }
  // After Merge the buffer holds moved-from nulls; clearing readies it for the next batch.
  buf_.clear();
}

void NCloud::ForwardUnjudged() {
  p_.UpdateReport([&](ScanRpt& rpt) {
    for (const ScanResultPtr& r : buf_) CountByType(rpt, r->Type);
  });
  for (ScanResultPtr& r : buf_) outCh_->Send(std::move(r));
}

void NCloud::Merge(const std::vector<ScanRespItem>& answers, const std::vector<ScanReqItem>& sent) {
  // Example: a batch sent with indexes 40 to 49 maps answer index 43 to slot 3; indexes outside
  // the batch are ignored.
  const int64_t first = sent.empty() ? 0 : sent.front().Index;
  for (const ScanRespItem& a : answers) {
    const int64_t slot = a.Index - first;
    if (slot < 0 || slot >= static_cast<int64_t>(buf_.size())) continue;
    // A result is handed on at most once, even if the service names its
    // index twice.
    ScanResultPtr r = std::move(buf_[static_cast<size_t>(slot)]);
    if (!r) continue;

    bool forward = false;
    bool deep = false;
    p_.UpdateReport([&](ScanRpt& rpt) {
      // 'b' is tested before 'w', so an answer containing both counts as black; 'n' is tested
      // independently.
      if (a.Result.find('b') != std::string::npos) {
        rpt.MatchCount += 1;
        r->CloudType = RTYPE::RTYPE_BLACK;
        if (r->Type != RTYPE::RTYPE_BLACK) {
          TallyRule(rpt.BWMatched, r->Rule);
          r->Type = RTYPE::RTYPE_BLACK;
          rpt.JbCount += 1;
          r->Judge = JTYPE::JTYPE_CLOUDMD5;
          r->Description = ConfirmDescription(std::move(r->Description));
        }
        // Only the first occurrence of the decoder's name gets the fixed prefix; an empty Decoder
        // changes nothing.
        ReplaceFirst(r->Description, r->Decoder, "变形" + r->Decoder);
        // The service's category fills the description only when no text remains.
        if (r->Description.empty()) r->Description = a.Category;
      } else if (a.Result.find('w') != std::string::npos) {
        rpt.MatchCount += 1;
        if (r->Type != RTYPE::RTYPE_WHITE) {
          TallyRule(rpt.BWMatched, r->Rule);
          r->Type = RTYPE::RTYPE_WHITE;
          r->Judge = JTYPE::JTYPE_CLOUDMD5;
          rpt.JwCount += 1;
          r->CloudType = RTYPE::RTYPE_WHITE;
        }
      }
      if (a.Result.find('n') != std::string::npos) {
        rpt.MatchCount += 1;
        // deepCount_ lives as long as the stage, so the cap applies across all batches of the run.
        if (deepCount_ < limits_.deep_checks) {
          deep = true;
          deepCount_ += 1;
        }
      }
      // Such a result is neither counted by type nor forwarded; tallies changed above for it stay
      // changed.
      const bool dropped = r->Type == RTYPE::RTYPE_SUSP && r->Lang == "php" && IsJavaFamilyFile(r->FileName);
      if (dropped) return;
      CountByType(rpt, r->Type);
      // White and other types are counted but go no further.
      forward = r->Type == RTYPE::RTYPE_BLACK || r->Type == RTYPE::RTYPE_SUSP;
    });
    // Never waits: the queue holds as many entries as a run may queue.
    if (deep) deepCh_->Send(DeepEntry{r->FileName, r->MD5});
    // Sent after the report update returns, so a full output queue blocks here and not inside it.
    if (forward) outCh_->Send(std::move(r));
  }
}

Result<CloudJudger> NewCloudJudger(const NCloudOption& opt, RunTallies& run, const CloudOptions& client) {
  CloudOptions options = client;
  // Only the base URL is replaced; timeout and CA file come from `client`.
  options.base_url = opt.API;
  std::shared_ptr<Cloud> api = NewCloudApi(opt.Cache, options);
  // A non-2xx status yields an empty version without error, so only a transport failure or an
  // unreadable 2xx body stops the build.
  if (auto status = api->QueryServerStatus(); status.err) {
    PlainLog("[webshell.cloud.NewCloudJudger] get cloud status error {}", status.err);
    return {CloudJudger{}, status.err};
  }
  NCloudLimits limits;
  // Every limit other than deep_checks keeps NCloudLimits' defaults.
  limits.deep_checks = opt.UploadLimit;
  CloudJudger out;
  out.api = api;
  out.judger = std::make_unique<NCloud>(api, run, limits);
  return {std::move(out), Error()};
}

Result<CloudJudger> NewCloudJudger(const NCloudOption& opt, RunTallies& run) {
  // Default client options: a 10-second bound per call and the system's certificate authorities.
  return NewCloudJudger(opt, run, CloudOptions{});
}

}  // namespace kx
