// Runs a program as a child process for tests of the kx executable.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kx::testing {

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs `exe` with `args` in `cwd` and exactly the environment `env`; standard
// input is empty. A program silent for `limit` is killed (the test then
// fails on its status instead of hanging the suite).
Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                   const std::string& cwd, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kx::testing
