// NScan: one scan run. It chooses the judger, counts the files of the target
// trees, walks them one file at a time on the caller's thread, hands every
// result to the judger and reports progress as percentages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/interfaces.h"
#include "engine/own_files.h"
#include "engine/run_tallies.h"
#include "engine/scan_services.h"
#include "engine/walker.h"

namespace kx {

class YaraScanner;
class CloudAPI;
class OrderedScans;

class NScan final : public Scan, public RunTallies {
 public:
  // Use NewScan of the scanner; this is its building block.
  NScan(std::shared_ptr<YaraScanner> yars, ScanOption& opt, ScanServices services = {});
  ~NScan() override;
  NScan(const NScan&) = delete;
  NScan& operator=(const NScan&) = delete;

  // Chooses the judger (cloud, else local cache, else pass-through), sets
  // the rule version and the scanner's decoder table (ScanDecoders), with
  // the deep decoder, not yet started, in a deep run. Never fails.
  void Init();

  void Close() override;
  int64_t FileCount() override { return fileCount_.load(); }
  std::shared_ptr<ResultQueue> Output() override;
  std::shared_ptr<PercentQueue> Percent() override { return percentChan_; }
  void PreScan(const std::vector<std::string>& roots) override;
  int64_t ProcessCount() override { return processCount_.load(); }
  int64_t UnreadableCount() override { return unreadable_.load(); }
  int64_t NotZipCount() override { return notZip_.load(); }
  int64_t PartlyReadCount() override { return partlyRead_.load(); }
  bool DeepUnavailable() override { return deep_ && deep_->Unavailable(); }
  int64_t UndecodedCount() override { return deep_ ? deep_->Undecoded() : 0; }
  Error Report(const std::string& event, const std::string& data, const std::string& version) override;
  void Run() override;
  ScanRpt Summary() override;
  void Cancel() override { cancel_.Cancel(); }
  // Same as Report.
  Error Event(const std::string& event, const std::string& data, const std::string& version) {
    return Report(event, data, version);
  }

  // Every change of the run's counters by the walker or a judger goes
  // through here, under the run's lock.
  void UpdateReport(const std::function<void(ScanRpt&)>& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    f(rpt_);
  }

  const ScanOption& Options() const { return opt_; }
  YaraScanner& Scanner() { return *yars_; }

 private:
  void ScanOne(const WalkEntry& entry, int64_t& lastPercent);
  // Logs and counts a file or folder that could not be read.
  void Unreadable(const std::string& path, const std::string& why);
  // Hands a result to the judger, after every earlier one; outside deep runs
  // with several decoding children, results go in batches.
  void Hand(ScanResult r);
  // Hands the batch gathered so far to the judger.
  void FlushResults();

  std::mutex mu_;
  ScanRpt rpt_;
  ScanOption& opt_;
  ScanServices services_;
  std::vector<std::string> dirs_;
  std::atomic<int64_t> fileCount_{0};
  std::atomic<int64_t> processCount_{0};
  std::atomic<int64_t> unreadable_{0};
  std::atomic<int64_t> notZip_{0};
  std::atomic<int64_t> partlyRead_{0};
  std::shared_ptr<YaraScanner> yars_;
  std::shared_ptr<CloudAPI> cloudapi_;
  std::shared_ptr<PercentQueue> percentChan_;
  std::unique_ptr<Judger> bwJudger_;
  // Results not yet handed to the judger: waking its task for every file
  // would cost the scanning thread a system call per file.
  std::vector<ScanResultPtr> pending_;
  std::chrono::steady_clock::time_point pendingSince_;
  // The deep decoder of a deep run: started by PreScan once the targets are
  // known (its scripts read only beneath them), stopped by Run when the
  // walk is over.
  std::shared_ptr<ChildDecoder> deep_;
  // Deep runs with several decoding children keep that many files in
  // decoding during the walk.
  int deepBatch_ = 1;
  std::unique_ptr<OrderedScans> ordered_;
  // The run's own files, noted by PreScan.
  OwnFileSet own_;
  Context cancel_ = Context::Background();

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
};

}  // namespace kx
