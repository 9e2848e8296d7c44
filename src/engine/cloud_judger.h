// The cloud judger's constructor as the scan run calls it. It fails when the
// cloud verdict service cannot be reached; the run then judges locally.
#pragma once

#include <memory>

#include "engine/cloud_api.h"
#include "engine/interfaces.h"

namespace kx {

class NScan;

struct CloudJudger {
  std::unique_ptr<Judger> judger;
  std::shared_ptr<CloudAPI> api;  // shared by the judger's tasks and the run
};

Result<CloudJudger> NewCloudJudger(const NCloudOption& opt, NScan& run);

}  // namespace kx
