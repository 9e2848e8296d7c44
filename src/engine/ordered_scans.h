// Overlaps slow scans (deep-decoded PHP files, which wait on child
// processes) while their results still leave in the order the walk found
// the files. Used by the walker of a deep run with more than one decoding
// child; every other run scans one file at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "model/records.h"

namespace kx {

class OrderedScans {
 public:
  // Up to `width` scans run at once; `deliver` receives every result, in
  // order, on the thread that calls Begin, Ready or Finish.
  OrderedScans(size_t width, std::function<void(ScanResult)> deliver);
  // Finishes (see Finish).
  ~OrderedScans();
  OrderedScans(const OrderedScans&) = delete;
  OrderedScans& operator=(const OrderedScans&) = delete;

  // Runs `scan` on one of the threads; waits first while `width` scans are
  // under way. A slow scan holds back the delivery of later results, not the
  // start of later scans (up to a bound on results waiting).
  void Begin(std::function<ScanResult()> scan);
  // A result that is already there; it leaves after every earlier one.
  void Ready(ScanResult r);
  // Waits for every scan and delivers what is left. Idempotent.
  void Finish();

 private:
  struct Pending {
    std::future<ScanResult> result;
  };
  void DeliverFront();
  void DeliverReady();

  const size_t width_;
  std::function<void(ScanResult)> deliver_;
  BoundedQueue<std::packaged_task<ScanResult()>> jobs_;
  std::vector<std::thread> threads_;
  std::deque<Pending> pending_;
  // Scans begun and not yet ended, guarded by mu_.
  std::mutex mu_;
  std::condition_variable ended_;
  size_t running_ = 0;
};

}  // namespace kx
