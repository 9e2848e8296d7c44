#include "engine/scan_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "deep/phpdeep_client.h"
#include "engine/decoders.h"
#include "engine/filters.h"
#include "engine/judgers.h"
#include "engine/nscanner.h"
#include "engine/ordered_scans.h"
#include "engine/script_scans.h"
#include "engine/yara_scanner.h"
#include "util/paths.h"
#include "util/zip_extract.h"

namespace kx {
namespace {

constexpr size_t kPercentCapacity = 100;
// Results go to the judger in batches of this many, or sooner once the
// oldest of them has waited this long.
constexpr size_t kResultBatch = 64;
constexpr auto kResultDelay = std::chrono::milliseconds(20);

}  // namespace

NScan::NScan(std::shared_ptr<YaraScanner> yars, ScanOption& opt, ScanServices services)
    : opt_(opt),
      services_(std::move(services)),
      yars_(std::move(yars)),
      percentChan_(std::make_shared<PercentQueue>(kPercentCapacity)) {}

NScan::~NScan() {
  // A run that was never scanned still owns a running judger task.
  if (bwJudger_) bwJudger_->Close();
}

void NScan::Init() {
  auto version = yars_->RuleVersion();
  if (!version.err) rpt_.RuleVersion = version.value;

  NCloudOption copt;
  copt.API = opt_.ApiDomain;
  copt.Cache = opt_.CacheName;
  copt.UploadLimit = 128;
  Result<CloudJudger> cloud{CloudJudger{}, ErrCloudInvalid()};
  if (services_.NewCloudJudger) cloud = services_.NewCloudJudger(copt, *this);

  if (opt_.MinSsdeepThreshold > 0) yars_->SetSsdeepMinThreshold(opt_.MinSsdeepThreshold);
  if (opt_.PHPDeep) deep_ = services_.NewPhpDeep ? services_.NewPhpDeep() : std::make_shared<PhpDeepClient>();
  yars_->SetDecoders(ScanDecoders(opt_, yars_->Decoders(), deep_));

  if (!cloud.err) {
    rpt_.CloudValid = true;
    bwJudger_ = std::move(cloud.value.judger);
    cloudapi_ = std::move(cloud.value.api);
    return;
  }
  rpt_.CloudValid = false;
  auto local = NewLocalJudger(*this, opt_.CacheName);
  if (!local.err) {
    bwJudger_ = std::move(local.value);
  } else {
    bwJudger_ = NewDummyJudger(*this);
  }
}

std::shared_ptr<ResultQueue> NScan::Output() { return bwJudger_->Output(); }

void NScan::PreScan(const std::vector<std::string>& roots) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    rpt_.Matched.emplace();
    rpt_.BWMatched.emplace();
  }
  std::string cwd;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf)) {
    cwd = buf;
  } else {
    PlainLog("GET WORKDIR ERROR {}", std::strerror(errno));
  }
  std::vector<std::string> kept;
  std::vector<std::string> kept_abs;
  for (const std::string& root : roots) {
    std::string abs = !root.empty() && root[0] == '/' ? root : CleanPath(cwd + "/" + root);
    if (SkipDirByName(root)) continue;
    if (!PathExists(abs)) continue;
    kept.push_back(root);
    kept_abs.push_back(std::move(abs));
  }
  // A folder that holds the program is scanned like any other: only the
  // files this run works with are left out.
  std::vector<std::string> own = opt_.OwnFiles;
  own.push_back(opt_.CacheName);
  own_ = OwnFileSet(own);
  // Deep decoding starts once the targets are known: its scripts may read
  // beneath them and nowhere else.
  if (deep_) {
    deepBatch_ = std::max(opt_.PHPDeepBatch, 1);
    deep_->StartChildren(deepBatch_, kept_abs);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    rpt_.ScanStart = Timestamp::Now();
  }
  // Counted as it goes, so that the count so far can be read meanwhile; a
  // cancel ends the walk at its next entry.
  fileCount_.store(0);
  for (const auto& root : kept) {
    WalkTree(
        root,
        [&](const WalkEntry& entry) {
          if (!own_.Holds(entry)) fileCount_.fetch_add(1);
        },
        {}, cancel_);
  }
  const int64_t count = fileCount_.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    rpt_.FileTotal = count;
  }
  dirs_ = std::move(kept);
}

void NScan::Unreadable(const std::string& path, const std::string& why) {
  unreadable_.fetch_add(1);
  PlainLog("[yscan] cannot read {}: {}", path, why);
}

void NScan::ScanOne(const WalkEntry& entry, int64_t& lastPercent) {
  const std::string& path = entry.path;
  std::string ext = FileExtension(path);
  if (!SkipByExt(opt_, ext)) {
    // Opened once, from the folder's descriptor: every step of the scan
    // reads through it.
    ScanTarget file = ScanTarget::Open(entry.dirfd, entry.name, path);
    // A file removed since the folder was listed was not missed.
    if (!file.ok() && file.OpenErrno() != ENOENT) Unreadable(path, file.OpenError().Text());
    // Large files are read in part (see ReadInPart); archives are read
    // through their own directory, bounded by the extraction limits.
    const bool archive = ext == ".jar" || ext == ".war" || ext == ".ear";
    if (file.ok() && !archive && ReadInPart(file.Size())) partlyRead_.fetch_add(1);
    // Files of a kind with a decoder go through their scan in the table;
    // those the deep decoder takes overlap, in several children at once.
    const DecoderEntry* decoding = yars_->Decoders().Find(ext);
    const bool overlapped = decoding != nullptr && ordered_ && decoding->decoder == deep_;
    Result<ScanResult> r;
    if (overlapped) {
      // The decoding thread reads through the descriptor opened here.
      auto shared = std::make_shared<ScanTarget>(std::move(file));
      // As below, the scan's error is not looked at.
      ordered_->Begin(
          [this, decoding, shared] { return decoding->scan(*yars_, decoding->decoder.get(), *shared).value; });
    } else if (archive) {
      r = ScanWAR(*yars_, file);
      if (r.err == ErrNotZipArchive()) {
        notZip_.fetch_add(1);
        PlainLog("[yscan] not a zip archive, nothing in it was scanned: {}", path);
      } else if (r.err) {
        Unreadable(path, r.err.Text());
      }
    } else if (decoding != nullptr) {
      r = decoding->scan(*yars_, decoding->decoder.get(), file);
    } else {
      r = yars_->ScanFile(file);
    }
    // Otherwise the scan's error is not looked at: its result goes on as it
    // is.
    if (!overlapped) Hand(std::move(r.value));
  }
  int64_t processed = processCount_.fetch_add(1) + 1;
  int64_t planned = fileCount_.load();
  if (planned < processed) {
    fileCount_.store(processed);
    planned = processed;
  }
  int64_t percent = processed * 100 / (planned + 1);
  if (percent != lastPercent) {
    percentChan_->Send(static_cast<int>(percent));
    lastPercent = percent;
  }
}

void NScan::Hand(ScanResult r) {
  if (ordered_) {
    ordered_->Ready(std::move(r));
    return;
  }
  if (pending_.empty()) pendingSince_ = std::chrono::steady_clock::now();
  pending_.push_back(std::make_unique<ScanResult>(std::move(r)));
  if (pending_.size() >= kResultBatch || std::chrono::steady_clock::now() - pendingSince_ >= kResultDelay) {
    FlushResults();
  }
}

void NScan::FlushResults() {
  if (!pending_.empty()) bwJudger_->Input()->SendAll(pending_);
}

void NScan::Run() {
  MustBuild(opt_);
  if (deepBatch_ > 1) {
    ordered_ = std::make_unique<OrderedScans>(deepBatch_, [this](ScanResult r) {
      bwJudger_->Input()->Send(std::make_unique<ScanResult>(std::move(r)));
    });
  }
  int64_t lastPercent = 0;
  for (const auto& root : dirs_) {
    // A cancel ends the walk before its next entry.
    WalkTree(
        root,
        [&](const WalkEntry& entry) {
          if (cancel_.Cancelled()) return;
          if (own_.Holds(entry)) {
            PlainLog("[yscan] not scanned, a file this scan uses itself: {}", entry.path);
            return;
          }
          ScanOne(entry, lastPercent);
        },
        [&](const std::string& path, int err) {
          if (!cancel_.Cancelled()) Unreadable(path, std::strerror(err));
        },
        cancel_);
  }
  if (ordered_) ordered_->Finish();
  // No request is left: the run's deep decoder is stopped here, its one
  // place (its destructor covers a run that never walked).
  if (deep_) deep_->Stop();
  FlushResults();
  percentChan_->Send(100);
  percentChan_->Close();
  bwJudger_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stopped run counts the files it scanned, not those it planned.
    rpt_.FileTotal = cancel_.Cancelled() ? processCount_.load() : fileCount_.load();
    rpt_.ScanEnd = Timestamp::Now();
  }
  std::lock_guard<std::mutex> lock(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void NScan::Close() {
  if (cloudapi_) cloudapi_->Destroy();
  std::unique_lock<std::mutex> lock(stopMu_);
  stopCv_.wait(lock, [&] { return stopped_; });
}

Error NScan::Report(const std::string& event, const std::string& data, const std::string& version) {
  if (!cloudapi_) return ErrCloudInvalid();
  return cloudapi_->ReportEvent(event, data, version);
}

ScanRpt NScan::Summary() {
  std::lock_guard<std::mutex> lock(mu_);
  return rpt_;
}

Result<std::unique_ptr<Scan>> NScanner::NewScan(ScanOption& opt) {
  auto run = std::make_unique<NScan>(yars_, opt, services_);
  run->Init();
  return {std::move(run), Error()};
}

}  // namespace kx
