// The cloud judger: judges a run's results through the cloud verdict service.
//
// Results from the walker are collected in batches of up to 512 (white ones
// without a fuzzy hash are only counted) and sent in one Scan call when the
// batch is full, every 5 seconds while it is not empty, and at the end. The
// answers are merged into the results and the run's counters; black and
// suspicious results are forwarded. Files the service does not know ("n") are
// uploaded for a deep check on a task of their own, at most 128 per run. When
// a batch call fails, every buffered result is forwarded as the rule scan
// left it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud_api.h"
#include "engine/cloud_judger.h"
#include "engine/interfaces.h"
#include "engine/run_tallies.h"

namespace kx {

struct CloudOptions;

struct NCloudLimits {
  size_t batch = 512;                     // results per Scan call
  std::chrono::milliseconds flush{5000};  // a non-empty batch waits no longer
  int64_t deep_checks = 128;              // uploads per run
};

class NCloud final : public Judger {
 public:
  // Starts the judger task and the deep-check task. `api` is shared with the
  // run; `run` must outlive the judger.
  NCloud(std::shared_ptr<CloudAPI> api, RunTallies& run, NCloudLimits limits = {});
  // Closes and waits, as Close.
  ~NCloud() override;
  NCloud(const NCloud&) = delete;
  NCloud& operator=(const NCloud&) = delete;

  // Closes the input, then returns once the last batch is judged, the output
  // is closed and the queued deep checks are done. Safe to call again.
  void Close() override;
  std::shared_ptr<ResultQueue> Input() override { return inCh_; }
  std::shared_ptr<ResultQueue> Output() override { return outCh_; }

 private:
  struct DeepEntry {
    std::string FileName;
    std::string MD5;
  };
  using DeepQueue = BoundedQueue<DeepEntry>;

  void JudgeLoop();
  void DeepLoop();
  void RunBatch();
  void ForwardUnjudged();
  void Merge(const std::vector<ScanRespItem>& answers, const std::vector<ScanReqItem>& sent);

  std::shared_ptr<CloudAPI> cloudApi_;
  RunTallies& p_;
  const NCloudLimits limits_;
  std::shared_ptr<ResultQueue> inCh_;
  std::shared_ptr<ResultQueue> outCh_;
  std::shared_ptr<DeepQueue> deepCh_;
  // Owned by the judger task.
  std::vector<ScanResultPtr> buf_;
  int64_t fidx_ = 0;
  int64_t deepCount_ = 0;

  std::thread judgeTask_;
  std::thread deepTask_;
};

// Builds the client, asks the service for its version and, when it answers,
// starts the judger. A failure is logged ("[webshell.cloud.NewCloudJudger] get
// cloud status error ...") and returned: the run then judges locally. Takes
// up to the client's time-out when the service does not answer.
Result<CloudJudger> NewCloudJudger(const NCloudOption& opt, RunTallies& run);
// The same over explicit client options (tests: a trusted test authority).
Result<CloudJudger> NewCloudJudger(const NCloudOption& opt, RunTallies& run, const CloudOptions& client);

}  // namespace kx
