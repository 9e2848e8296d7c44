// What a scan run needs from libraries above or beside the engine. The front
// end builds these and hands them to the scanner; the engine links none of
// them. An empty member means the service is not there for this run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud_judger.h"
#include "engine/interfaces.h"
#include "engine/run_tallies.h"

namespace kx {

struct ScanServices {
  // Builds the cloud judger of one run. An error means the service cannot be
  // used; the run then judges with the local cache, else passes results on.
  std::function<Result<CloudJudger>(const NCloudOption&, RunTallies&)> NewCloudJudger;
  // Makes the deep-decode PHP decoder of a deep run, running `workers`
  // decoding children (at least one) whose scripts may read only beneath
  // `roots`, the run's target folders as absolute paths.
  std::function<Result<std::shared_ptr<Decoder>>(int workers, const std::vector<std::string>& roots)> NewPhpDeep;
};

}  // namespace kx
