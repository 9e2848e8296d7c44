#include "cli/child_entry.h"

namespace kx::cli {

// The request loop lives with the deep-decode server; until it is linked in,
// a child has nothing to serve and ends at once.
void RunDeepDecodeChild() {}

}  // namespace kx::cli
