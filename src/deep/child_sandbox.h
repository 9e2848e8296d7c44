// The confinement of a deep-decode child. Running hostile PHP is its job;
// running it with more power than that needs is not. Besides the stubs of the
// interpreter's own side-effecting functions, the child process:
//  - dies with its parent (SIGKILL on the parent's death);
//  - works in an empty folder that is already removed, so nothing can be
//    made relative to it and nothing is left behind, however the child ends;
//  - runs under resource limits: CPU seconds, address space, no core files,
//    file size 0 (with SIGXFSZ ignored, a growing write fails instead of
//    killing the child), no new processes for non-root users;
//  - cannot gain privileges, and runs under a seccomp filter that refuses
//    (EPERM) every call it does not allow by name: memory, reading and
//    looking at files, opening them for reading only, writing to
//    descriptors already open, clocks and sleeps, its own signals, facts
//    about itself, and ending. New processes and threads, programs,
//    sockets, signals to other processes, tracing, mounts and every call
//    that changes a file are among the refused. Calls of another
//    architecture or of the x32 ABI end the process.
// What it may read is limited separately (read_confinement.h).
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "deep/deep_frame.h"

namespace kx {

// The child's address space.
inline constexpr unsigned long long kChildAddressSpace = 1ull << 30;

// Asks for SIGKILL when the parent dies, then checks that the parent is
// still `parent` (it may have died just before).
Error BindToParent(pid_t parent);
// Makes an empty folder in the system's temporary folder, enters it and
// removes it.
Error EnterEmptyWorkdir();
// Sets the resource limits and the seccomp filter. Call after everything
// the process needs to load or open has been loaded or opened.
Error ConfineProcess();

}  // namespace kx
