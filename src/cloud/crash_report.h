// Crash reports: an unhandled fault of one of the program's long-running
// tasks is posted to the cloud verdict service as a crash document (event
// "crash", signed like every event) before the process ends.
//
// The reporter never replaces or swallows the fault: the caller raises it
// again after PostCrash returns. The post is bounded (kCrashPostTimeout), so
// an unreachable or silent service delays the end of the process by seconds
// at most.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// The reporter's settings, filled once at start-up before any task starts.
struct CrashConfig {
  std::string Domain;   // cloud base URL; empty: crashes are not posted
  std::string Key;      // not used
  std::string Version;  // full version text
  std::string Name;     // the program's short name; empty: the device identifier
};

inline constexpr std::chrono::milliseconds kCrashPostTimeout{5000};

// Sets the process-wide settings. Call before any task starts.
void SetCrashConfig(CrashConfig config);
const CrashConfig& GetCrashConfig();

// One frame of a stack trace.
struct StackFrame {
  int64_t LineNumber = -1;
  std::string PackageName;  // qualifier (the module the function is in)
  std::string FileName;
  std::string MethodName;
};

// The crash document (JSON) for `fault` caught on the task labelled `label`.
// A fault that is a std::exception fills the "error" part with its text, its
// type and the stack at the time of reporting; any other fault leaves it {}.
std::string CrashDocument(const CrashConfig& config, const std::string& mid, const std::string& label,
                          std::exception_ptr fault, const std::vector<std::string>& tags = {});

// Posts the crash document of `fault` with the process-wide settings and
// returns; answers and failures are ignored. Safe on any thread.
void PostCrash(const std::string& label, std::exception_ptr fault,
               std::chrono::milliseconds timeout = kCrashPostTimeout);

// Runs `body`; a fault escaping it is posted under `label` and raised again.
template <typename F>
decltype(auto) CrashReport(const std::string& label, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    PostCrash(label, std::current_exception());
    throw;
  }
}

}  // namespace kx
