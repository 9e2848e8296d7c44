// A cancellation context: an optional deadline and a cancellation signal
// shared by copies. Decoder calls take one and stop their work when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kx {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  static Context Background() { return Context(std::nullopt); }
  // A context that ends after `timeout` or when cancelled.
  static Context WithTimeout(Clock::duration timeout) { return Context(Clock::now() + timeout); }
  static Context WithDeadline(Clock::time_point deadline) { return Context(deadline); }

  // Ends the context for every copy. Idempotent.
  void Cancel() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled = true;
    state_->cv.notify_all();
  }

  bool Cancelled() const { return state_->cancelled.load(); }
  // True once cancelled or past the deadline.
  bool Done() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Time left before the deadline (zero when done); nullopt without deadline.
  std::optional<Clock::duration> Remaining() const {
    if (Cancelled()) return Clock::duration::zero();
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // Sleeps until the context ends or `d` passed. Returns true when it ended.
  bool WaitFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->cancelled.load(); });
    return Done();
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  explicit Context(std::optional<Clock::time_point> deadline)
      : deadline_(deadline), state_(std::make_shared<State>()) {}

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<State> state_;
};

}  // namespace kx
