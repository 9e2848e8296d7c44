// What a scan run needs from libraries above or beside the engine. The front
// end builds these and hands them to the scanner; the engine links none of
// them. An empty member means the service is not there for this run, but
// for the deep decoder, which then is the deep wing's own.
#pragma once

#include <functional>
#include <memory>

#include "engine/cloud_judger.h"
#include "engine/interfaces.h"
#include "engine/run_tallies.h"

namespace kx {

struct ScanServices {
  // Builds the cloud judger of one run. An error means the service cannot be
  // used; the run then judges with the local cache, else passes results on.
  std::function<Result<CloudJudger>(const NCloudOption&, RunTallies&)> NewCloudJudger;
  // Makes the deep-decode PHP decoder of a deep run, not yet started. Empty:
  // a PhpDeepClient (deep/phpdeep_client.h), what the product runs; a test
  // hands its own here.
  std::function<std::shared_ptr<ChildDecoder>()> NewPhpDeep;
};

}  // namespace kx
