// A bounded, closable queue between tasks. Send blocks while the queue is
// full; Receive blocks while it is empty and open. After Close, Receive drains
// what is left and then reports the end. Safe for any number of senders and
// receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kx {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks until there is room. Returns false (and drops the item) when the
  // queue is closed.
  bool Send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Sends every item of `items` in order, waking a receiver once for all of
  // them rather than once per item (it is woken early only when the queue
  // fills up). Returns false when the queue was closed; the items not yet
  // sent are dropped then. Leaves `items` empty.
  bool SendAll(std::vector<T>& items) {
    bool sent = true;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (T& item : items) {
        if (!closed_ && items_.size() >= capacity_) {
          not_empty_.notify_one();
          not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        }
        if (closed_) {
          sent = false;
          break;
        }
        items_.push_back(std::move(item));
      }
      if (sent) not_empty_.notify_all();
    }
    items.clear();
    return sent;
  }

  // Like Send but never blocks: false (the item dropped) when the queue is
  // full or closed.
  bool TrySend(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Like Receive, but waits no later than `deadline`. nullopt when the time
  // is up or the queue has ended; `*ended` tells which (true: closed and
  // drained).
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline, bool* ended) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    *ended = closed_ && items_.empty();
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Like Receive but never blocks: nullopt when nothing is queued now.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kx
