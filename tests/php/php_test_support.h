// Helpers for the PHP engine tests. The interpreter allows one engine per
// process: every test of a binary shares the engine that SharedEngine()
// starts on first use (ctest runs each test in a process of its own; a run of
// the whole binary, as under valgrind, shares one).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "php/engine.h"

namespace kx::php::testing {

Engine& SharedEngine();

// What one request wrote.
struct RunResult {
  std::string out;
  std::string log;
  HeaderMap header;
  Error err;
};

// Runs a script file / a code text in a fresh context, destroys the context
// (so that what the request's end writes is included) and returns it all.
RunResult RunFile(const std::string& path);
RunResult RunCode(const std::string& code);

// Path of a fixture under tests/php/data.
std::string Fixture(const std::string& name);

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder.
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Everything below `root`: relative path -> "<mode> <size> <content or link target>".
std::map<std::string, std::string> Snapshot(const std::string& root);

// Processes whose parent is this process or whose command line mentions
// `token` (a command that went to the background has another parent).
std::set<pid_t> RelatedProcesses(const std::string& token);

// Number of socket descriptors this process holds.
int SocketCount();

std::string ReadFile(const std::string& path);

}  // namespace kx::php::testing
