// SIGINT and SIGTERM during a scan: the first one asks the scan to stop
// (the walk ends, the results in hand are stored, the summary is written);
// a second one ends the process at once, as the signal would by default.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kx::cli {

// Watches SIGINT and SIGTERM from construction to destruction. `onSignal`
// runs on a task of the watch (never inside the signal handler), once, with
// the first signal's number. One watch at a time per process. Not copyable.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int signal)> onSignal);
  // Restores the previous handlers and ends the task.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal received, 0 when none came.
  int Signal() const;

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  int pipe_[2] = {-1, -1};
  std::thread task_;
};

// The exit status of a run ended by `signal`: 128 plus its number.
inline int InterruptedStatus(int signal) { return 128 + signal; }

}  // namespace kx::cli
