#include "engine/ordered_scans.h"

#include <algorithm>

namespace kx {
namespace {

// Results that may wait behind a slow scan; past this the walk waits
// instead of piling them up.
constexpr size_t kMaxWaiting = 1024;

}  // namespace

OrderedScans::OrderedScans(size_t width, std::function<void(ScanResult)> deliver)
    : width_(std::max<size_t>(width, 1)), deliver_(std::move(deliver)), jobs_(width_) {
  for (size_t i = 0; i < width_; ++i) {
    threads_.emplace_back([this] {
      while (auto job = jobs_.Receive()) (*job)();
    });
  }
}

OrderedScans::~OrderedScans() { Finish(); }

void OrderedScans::Begin(std::function<ScanResult()> scan) {
  DeliverReady();
  while (pending_.size() >= kMaxWaiting) DeliverFront();
  {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [&] { return running_ < width_; });
    ++running_;
  }
  std::packaged_task<ScanResult()> task([this, scan = std::move(scan)] {
    ScanResult r = scan();
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    ended_.notify_all();
    return r;
  });
  pending_.push_back({task.get_future()});
  jobs_.Send(std::move(task));
}

void OrderedScans::Ready(ScanResult r) {
  std::promise<ScanResult> done;
  done.set_value(std::move(r));
  pending_.push_back({done.get_future()});
  DeliverReady();
  while (pending_.size() > kMaxWaiting) DeliverFront();
}

void OrderedScans::Finish() {
  while (!pending_.empty()) DeliverFront();
  jobs_.Close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void OrderedScans::DeliverFront() {
  Pending front = std::move(pending_.front());
  pending_.pop_front();
  deliver_(front.result.get());
}

void OrderedScans::DeliverReady() {
  while (!pending_.empty() && pending_.front().result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    DeliverFront();
  }
}

}  // namespace kx
