// The deep-decode child role (option -stdin): serves decode requests from
// its parent on standard input and output until the parent goes away.
#pragma once

namespace kx::cli {

// Runs the child's request loop; returns when it ends. The process then
// exits with status 0.
void RunDeepDecodeChild();

}  // namespace kx::cli
