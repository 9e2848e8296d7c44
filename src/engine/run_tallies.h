// The part of a scan run that its judgers touch: the run's counters. Judgers
// take this instead of the whole run, so they do not depend on how a run walks.
#pragma once

#include <functional>

#include "model/records.h"

namespace kx {

class RunTallies {
 public:
  virtual ~RunTallies() = default;
  // Calls `f` with the run's report under the run's lock. Safe from any
  // thread; `f` must not call back into the run.
  virtual void UpdateReport(const std::function<void(ScanRpt&)>& f) = 0;
};

}  // namespace kx
