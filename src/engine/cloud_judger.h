// What a cloud judger factory hands the scan run: the judger, and the client
// the run keeps for its own event reports.
#pragma once

#include <memory>

#include "engine/cloud_api.h"
#include "engine/interfaces.h"

namespace kx {

struct CloudJudger {
  std::unique_ptr<Judger> judger;
  std::shared_ptr<CloudAPI> api;  // shared by the judger's tasks and the run
};

}  // namespace kx
