// Running an external program as an argv vector (never through a shell),
// bound to a cancellation context, with its standard output captured.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kx {

struct ProgramRun {
  std::string out;         // what the program wrote to standard output (capped)
  bool truncated = false;  // more output came than the cap allowed
  bool killed = false;     // killed because the context ended
  int exit_status = -1;    // the exit status when it exited normally
};

// Starts argv[0] (looked up in PATH when it has no slash) with `argv`, its
// standard input from `stdin_fd` (-1: the null device), standard output
// collected up to `max_output` bytes (the program is killed past that),
// standard error read and thrown away. The program runs in a process group
// of its own, with no blocked signals; when `ctx` ends first, the whole group
// is killed (also what the program started). Returns the run and an error
// for a program that could not be started, was killed, or exited with a
// status other than 0 ("command <argv> timed out" when it exited well but
// `ctx` had ended meanwhile).
Result<ProgramRun> RunProgram(const Context& ctx, const std::vector<std::string>& argv, int stdin_fd,
                              size_t max_output);

}  // namespace kx
