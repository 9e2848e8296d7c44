#include "engine/judgers.h"

#include "base/log.h"
#include "util/bolt/verdict_cache.h"

namespace kx {
namespace {
constexpr size_t kJudgerQueueCapacity = 256;
}  // namespace

void TallyRule(std::optional<std::map<std::string, int64_t>>& tally, const std::string& rule) {
  if (!tally) tally.emplace();
  (*tally)[rule] += 1;
}

void CountByType(ScanRpt& rpt, RTYPE t) {
  switch (t) {
    case RTYPE::RTYPE_BLACK: rpt.BlackCount += 1; break;
    case RTYPE::RTYPE_WHITE: rpt.WhiteCount += 1; break;
    case RTYPE::RTYPE_SUSP: rpt.SuspCount += 1; break;
    default: break;
  }
}

std::string ConfirmDescription(std::string d) {
  static const std::string kSuspected = "疑似";
  static const std::string kManual = "人工鉴定";
  static const std::string kClean = "清理";
  if (auto at = d.find(kSuspected); at != std::string::npos) d.erase(at, kSuspected.size());
  if (auto at = d.find(kManual); at != std::string::npos) d.replace(at, kManual.size(), kClean);
  return d;
}

// ---- QueueJudger ----

QueueJudger::QueueJudger(RunTallies& run)
    : p_(run),
      inCh_(std::make_shared<ResultQueue>(kJudgerQueueCapacity)),
      outCh_(std::make_shared<ResultQueue>(kJudgerQueueCapacity)) {}

QueueJudger::~QueueJudger() {
  // Derived destructors call Close(); this only guards against a task left
  // joinable, which would abort the process.
  if (task_.joinable()) {
    inCh_->Close();
    task_.join();
  }
}

void QueueJudger::Start() {
  task_ = std::thread([this] { Run(); });
}

void QueueJudger::Run() {
  while (auto r = inCh_->Receive()) {
    if (auto forward = Judge(std::move(*r))) outCh_->Send(std::move(forward));
  }
  outCh_->Close();
  Finish();
}

void QueueJudger::Close() {
  inCh_->Close();
  if (task_.joinable()) task_.join();
}

// ---- LocalJudger ----

LocalJudger::LocalJudger(RunTallies& run, std::unique_ptr<Cache> cache) : QueueJudger(run), cache_(std::move(cache)) {
  Start();
}

LocalJudger::~LocalJudger() { Close(); }

ScanResultPtr LocalJudger::Judge(ScanResultPtr r) {
  std::string value;
  if (!r->MD5.empty()) {
    auto got = cache_->Get(r->MD5);
    if (!got.err) value = got.value;  // a failed lookup counts as no value
  }
  p_.UpdateReport([&](ScanRpt& rpt) {
    TallyRule(rpt.Matched, r->Rule);
    if (value == "b") {
      if (r->Type != RTYPE::RTYPE_BLACK) {
        TallyRule(rpt.BWMatched, r->Rule);
        r->Type = RTYPE::RTYPE_BLACK;
        r->Judge = JTYPE::JTYPE_LOCALMD5;
        rpt.JbCount += 1;
      }
      rpt.MatchCount += 1;
      r->Description = ConfirmDescription(std::move(r->Description));
    } else if (value == "w") {
      if (r->Type != RTYPE::RTYPE_WHITE) {
        TallyRule(rpt.BWMatched, r->Rule);
        r->Type = RTYPE::RTYPE_WHITE;
        r->Judge = JTYPE::JTYPE_LOCALMD5;
        rpt.JwCount += 1;
      }
      rpt.MatchCount += 1;
    }
    CountByType(rpt, r->Type);
  });
  if (r->Type == RTYPE::RTYPE_BLACK || r->Type == RTYPE::RTYPE_SUSP) return r;
  return nullptr;
}

void LocalJudger::Finish() { cache_->Close(); }

// ---- DummyJudger ----

DummyJudger::DummyJudger(RunTallies& run) : QueueJudger(run) { Start(); }

DummyJudger::~DummyJudger() { Close(); }

ScanResultPtr DummyJudger::Judge(ScanResultPtr r) {
  p_.UpdateReport([&](ScanRpt& rpt) {
    TallyRule(rpt.Matched, r->Rule);
    CountByType(rpt, r->Type);
  });
  return r;
}

// ---- constructors ----

Result<std::unique_ptr<Judger>> NewLocalJudger(RunTallies& run, const std::string& cache_name) {
  auto cache = std::make_unique<SimpleBoltCacheR>(cache_name);
  if (Error e = cache->Ping()) {
    PlainLog("NewCacheReader error {}", e);
    return {nullptr, e};
  }
  return {std::make_unique<LocalJudger>(run, std::move(cache)), Error()};
}

std::unique_ptr<Judger> NewDummyJudger(RunTallies& run) { return std::make_unique<DummyJudger>(run); }

}  // namespace kx
