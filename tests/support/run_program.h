// Runs a program as a child process for tests of the kx executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kx::testing {

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (under a terminal: everything the terminal got)
  std::string err;
  std::chrono::milliseconds took{0};
};

struct RunOptions {
  // A program silent for this long is killed (the test then fails on its
  // status instead of hanging the suite).
  std::chrono::milliseconds limit{20000};
  // Not 0: standard input, output and error are one pseudo-terminal of this
  // many columns (and `rows` rows), the program's controlling terminal.
  unsigned short columns = 0;
  unsigned short rows = 24;
  // Not 0: the largest file the program may write (RLIMIT_FSIZE), with
  // SIGXFSZ ignored, so that a write past it fails with EFBIG.
  size_t file_size_limit = 0;
};

// A program started in the background, its output collected as it comes.
// Not copyable; the destructor kills and reaps a program still running.
class StartedProgram {
 public:
  StartedProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                 const RunOptions& options);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Collects output until standard output holds `text` (true) or `limit`
  // passed or the program closed its output (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Sends `signal` to the program.
  void Signal(int signal);
  // Collects the rest of the output, waits for the end and reports it.
  Outcome Finish();
  // What standard output held so far.
  const std::string& OutSoFar() const { return outcome_.out; }

 private:
  // Reads what is ready within `wait`; false once every stream has ended.
  bool Pump(std::chrono::milliseconds wait);

  RunOptions options_;
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // output, error (error unused under a terminal)
  bool finished_ = false;
  Outcome outcome_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `exe` with `args` in `cwd` and exactly the environment `env` (and the
// sanitizer settings ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS of the test,
// when it has them); standard input is empty (or the terminal, see
// RunOptions).
Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                   const RunOptions& options);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kx::testing
