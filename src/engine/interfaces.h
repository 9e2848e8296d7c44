// The interfaces through which the front end drives the engine and the engine
// drives its variants. Implementations: NScanner (scanner), NScan (one run),
// LocalJudger / DummyJudger / NCloud (judgers). The decoders' interface is in
// model/decoder.h, below the engine, so that decoders need not see the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/decoder.h"
#include "model/records.h"

namespace kx {

// One scan run. Not copyable; the front end owns it for one subcommand.
class Scan {
 public:
  virtual ~Scan() = default;
  // Returns once the run has ended (walk finished, judger drained).
  virtual void Close() = 0;
  // Files planned; while PreScan runs, the files counted so far.
  virtual int64_t FileCount() = 0;
  // Receiving end of the judger's output queue (black and suspicious results).
  virtual std::shared_ptr<ResultQueue> Output() = 0;
  // Receiving end of the progress queue of percentages; closed after 100.
  virtual std::shared_ptr<PercentQueue> Percent() = 0;
  // Counts the files below the roots and keeps the roots worth walking.
  // The run's own files (ScanOption::OwnFiles and its cache) are neither
  // counted here nor scanned by Run, wherever the walk meets them.
  virtual void PreScan(const std::vector<std::string>& roots) = 0;
  // Files visited so far.
  virtual int64_t ProcessCount() = 0;
  // Files and folders the walk found but could not read so far (each is
  // logged); their files still count as scanned, with a white result.
  virtual int64_t UnreadableCount() = 0;
  // Java archives (.jar, .war, .ear) that are no zip archive at all, so
  // nothing in them was scanned (each is logged).
  virtual int64_t NotZipCount() = 0;
  // Files too large to read whole, scanned in part only (each is logged).
  virtual int64_t PartlyReadCount() = 0;
  // Deep runs: whether deep decoding was given up during the run, and the
  // PHP files it left undecoded (see ChildDecoder); false and 0 otherwise.
  // Final once Run returned.
  virtual bool DeepUnavailable() = 0;
  virtual int64_t UndecodedCount() = 0;
  // Sends an event to the cloud service; ErrCloudInvalid() without one.
  virtual Error Report(const std::string& event, const std::string& data, const std::string& version) = 0;
  // Walks all roots and ends the run. Runs on the caller's thread.
  // (The scan step of a run; C++ cannot name a method after its class.)
  virtual void Run() = 0;
  // A copy of the run's counters; final once Close returned.
  virtual ScanRpt Summary() = 0;
  // Asks the run to stop: PreScan stops counting and the walk stops, each
  // before its next entry, so Run ends after the results in hand went
  // through the judger, with the summary counting only what was scanned.
  // Safe from any thread, at any time; idempotent.
  virtual void Cancel() = 0;
};

// The scanner: owns the compiled rules, the fuzzy-hash list and the decoders.
class Scanner {
 public:
  virtual ~Scanner() = default;
  // `opt` is kept by reference and must outlive the run.
  virtual Result<std::unique_ptr<Scan>> NewScan(ScanOption& opt) = 0;
  virtual Result<std::string> RuleVersion() = 0;
};

// A verdict stage between the walker and the result consumer.
class Judger {
 public:
  virtual ~Judger() = default;
  // Closes the input queue and returns when the judger has drained it,
  // forwarded what it forwards, closed its output queue and ended its tasks.
  virtual void Close() = 0;
  // Sending end of the input queue; the judger owns each result it receives.
  virtual std::shared_ptr<ResultQueue> Input() = 0;
  // Receiving end of the output queue; the consumer owns what it receives.
  virtual std::shared_ptr<ResultQueue> Output() = 0;
};

}  // namespace kx
