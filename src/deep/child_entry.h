// The deep-decode child role (option -stdin, followed by the scan's
// targets): checks that its parent runs the same executable file, confines
// itself and serves decode requests from its parent on standard input and
// output until the parent goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kx {

// The child's check of its parent: both processes run the same executable
// file (the kernel's record of it, made absolute), and with
// `compare_contents` both files have the same CRC-32. Returns 0 when the
// check passed, else the number of the failed step (1-10: own process,
// own path, parent process, parent's path, own and parent's absolute paths,
// paths differ, own file, parent's file, contents differ).
int VerifyParentProcess(pid_t self, pid_t parent, bool compare_contents);

// What a child's scripts may read.
struct DeepChildOptions {
  // The scan's targets (absolute paths): folders, or files, beneath which
  // scripts may read. None: scripts read no file at all.
  std::vector<std::string> targets;
  // Landlock on top of the interpreter's own limit, where the kernel has
  // it. Off only where a test stands in for a kernel without it.
  bool landlock = true;
};

// Runs the child's checks and request loop; returns when it ends (a failed
// check is logged as "[main] stdin verify error N"). The process then exits
// with status 0. The peer check runs before any restriction; the
// environment is emptied before the first script runs.
void RunDeepDecodeChild(const DeepChildOptions& options);

}  // namespace kx
