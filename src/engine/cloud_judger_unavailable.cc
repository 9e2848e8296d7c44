// This build has no cloud verdict client: every run judges locally, exactly
// as a run whose cloud service cannot be reached.
#include "base/log.h"
#include "engine/cloud_judger.h"

namespace kx {

Result<CloudJudger> NewCloudJudger(const NCloudOption& /*opt*/, NScan& /*run*/) {
  static const Error kUnavailable = Error::New("cloud verdict client not available in this build");
  PlainLog("[webshell.cloud.NewCloudJudger] new cloudapi error {}", kUnavailable);
  return {CloudJudger{}, kUnavailable};
}

}  // namespace kx
