// Tasks of a command: threads that never abort the process by being left
// joinable, one-shot done signals, and the crash labels a task runs under.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::cli {

// Names the code running on this thread for the crash reporter ("main",
// "ScanCmd::Excute", "scan", ...). Scopes nest; each pops its label when it
// ends. Not copyable.
class CrashScope {
 public:
  explicit CrashScope(std::string label);
  ~CrashScope();
  CrashScope(const CrashScope&) = delete;
  CrashScope& operator=(const CrashScope&) = delete;
};

// The labels installed on the calling thread, outermost first.
std::vector<std::string> CrashLabels();

// A signal given once and awaited by another task. Giving it again does
// nothing.
class DoneSignal {
 public:
  void Give();
  void Wait();
  bool Given();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;
};

// One thread of a command. The body runs under `label` (none when empty);
// an exception escaping it is a fault: a labelled task posts it to the cloud
// service as a crash report (bounded wait), it is logged with the labels and
// the process ends with status 2, as for a fault on the main task.
//
// A Task still running when it is destroyed (an early return, a fault
// unwinding the main task) is detached, never left joinable; whatever its
// body uses must therefore be owned by the body (shared ownership), not
// borrowed from the caller's stack. Not copyable.
class Task {
 public:
  Task() = default;
  Task(std::string label, std::function<void()> body);
  ~Task();
  Task(Task&&) = default;
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits for the body to end; does nothing when it was joined already.
  void Join();

 private:
  std::thread thread_;
};

}  // namespace kx::cli
