// The deep-decode child role (option -stdin): checks that its parent runs
// the same executable file, confines itself and serves decode requests from
// its parent on standard input and output until the parent goes away.
#pragma once

#include <sys/types.h>

namespace kx::cli {

// The child's check of its parent: both processes run the same executable
// file (the kernel's record of it, made absolute), and with
// `compare_contents` both files have the same CRC-32. Returns 0 when the
// check passed, else the number of the failed step (1-10: own process,
// own path, parent process, parent's path, own and parent's absolute paths,
// paths differ, own file, parent's file, contents differ).
int VerifyParentProcess(pid_t self, pid_t parent, bool compare_contents);

// Runs the child's checks and request loop; returns when it ends (a failed
// check is logged as "[main] stdin verify error N"). The process then exits
// with status 0.
void RunDeepDecodeChild();

}  // namespace kx::cli
