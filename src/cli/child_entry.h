// The deep-decode child role (option -stdin): checks that its parent runs
// the same executable file, confines itself and serves decode requests from
// its parent on standard input and output until the parent goes away.
#pragma once

namespace kx::cli {

// Runs the child's checks and request loop; returns when it ends (a failed
// check is logged as "[main] stdin verify error N"). The process then exits
// with status 0.
void RunDeepDecodeChild();

}  // namespace kx::cli
