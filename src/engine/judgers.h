// The judgers that work without the network: LocalJudger looks every file's
// MD5 up in the local verdict cache; DummyJudger only counts and forwards.
// Each runs one task, started by its constructor. Results pass by ownership:
// once forwarded, the judger does not touch a result again.
#pragma once

#include <memory>
#include <thread>

#include "engine/interfaces.h"
#include "engine/run_tallies.h"

namespace kx {

class Cache;

// Shared plumbing: the two queues of 256 results, the task and Close.
class QueueJudger : public Judger {
 public:
  ~QueueJudger() override;
  // Closes the input and waits until the task has drained it and closed the
  // output. Safe to call more than once.
  void Close() override;
  std::shared_ptr<ResultQueue> Input() override { return inCh_; }
  std::shared_ptr<ResultQueue> Output() override { return outCh_; }
  // Puts a result on the input queue, waiting while it is full.
  void Add(ScanResultPtr r) { inCh_->Send(std::move(r)); }

 protected:
  explicit QueueJudger(RunTallies& run);
  // Starts the task; call at the end of the derived constructor.
  void Start();
  // Judges one result; returns it to forward it, nullptr to drop it.
  virtual ScanResultPtr Judge(ScanResultPtr r) = 0;
  // Runs after the output queue is closed, before Close returns.
  virtual void Finish() {}

  RunTallies& p_;

 private:
  void Run();

  std::shared_ptr<ResultQueue> inCh_;
  std::shared_ptr<ResultQueue> outCh_;
  std::thread task_;
};

class LocalJudger final : public QueueJudger {
 public:
  LocalJudger(RunTallies& run, std::unique_ptr<Cache> cache);
  ~LocalJudger() override;

 protected:
  ScanResultPtr Judge(ScanResultPtr r) override;
  void Finish() override;

 private:
  std::unique_ptr<Cache> cache_;
};

class DummyJudger final : public QueueJudger {
 public:
  explicit DummyJudger(RunTallies& run);
  ~DummyJudger() override;

 protected:
  ScanResultPtr Judge(ScanResultPtr r) override;
};

// Opens (or creates) the cache file `cache_name`; on failure logs
// "NewCacheReader error <err>" and returns the error.
Result<std::unique_ptr<Judger>> NewLocalJudger(RunTallies& run, const std::string& cache_name);
std::unique_ptr<Judger> NewDummyJudger(RunTallies& run);

// Adds one to `rule` in a run's tally, making the tally when it has none.
void TallyRule(std::optional<std::map<std::string, int64_t>>& tally, const std::string& rule);
// Counts a verdict in the run's black, white or suspicious counter; other
// types are not counted.
void CountByType(ScanRpt& rpt, RTYPE t);

// A black verdict's description: the first "疑似" removed, then the first
// "人工鉴定" replaced by "清理".
std::string ConfirmDescription(std::string description);

}  // namespace kx
