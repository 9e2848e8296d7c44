#include "engine/digest_task.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "util/md5.h"
#include "util/ssdeep.h"

namespace kx {
namespace {

// After a job the helper looks for the next one this long before it sleeps:
// a run of files that each take the rules less than this passes without
// waking it. Measured over Debian's PHP applications (8,400 jobs), waiting
// 10 us / 100 us / 300 us cost the scanning thread about 230 / 190 / 90 ms
// in hand-offs and the helper about 0.1 / 0.6 / 1.4 s of processor time.
constexpr auto kHelperSpinAfterJob = std::chrono::microseconds(200);
// Woken by Expect, it waits this long for the job before it sleeps again:
// enough for reading a file of a few hundred KiB from the page cache.
constexpr auto kHelperSpinAfterWake = std::chrono::microseconds(500);
// How long a caller waits for its job before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(20);

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // Returns at once when the word no longer holds `expected`; spurious
  // returns are fine, every caller checks again.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `word` differs from `old` or `budget` has passed; true when it
// changed.
bool SpinWhileEqual(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::microseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (word.load(std::memory_order_acquire) != old) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return word.load(std::memory_order_acquire) != old;
  }
}

}  // namespace

std::string FuzzyOrEmpty(std::string_view data) {
  if (static_cast<int64_t>(data.size()) < kSsdeepMinBytes) return {};
  auto h = ssdeep::FuzzyBytes(data);
  return h.err ? std::string() : h.value;
}

Digests TakeDigests(std::string_view data, std::string_view head) { return Digests{Md5Hex(data), FuzzyOrEmpty(head)}; }

DigestTask::DigestTask() : thread_([this] { Serve(); }) {}

DigestTask::~DigestTask() {
  std::lock_guard<std::mutex> lock(owner_);  // no job in flight
  stop_ = true;
  posted_.fetch_add(1, std::memory_order_seq_cst);
  RingIfAsleep();
  thread_.join();
}

// Sequentially consistent on both sides: either the helper, about to sleep,
// sees what was posted, or the poster sees `helper_asleep_` and rings.
void DigestTask::RingIfAsleep() {
  if (helper_asleep_.load(std::memory_order_seq_cst)) {
    bell_.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(&bell_);
  }
}

void DigestTask::Expect() { RingIfAsleep(); }

bool DigestTask::Start(std::string_view data, std::string_view head) {
  if (!owner_.try_lock()) return false;
  data_ = data;
  head_ = head;
  posted_.fetch_add(1, std::memory_order_seq_cst);
  RingIfAsleep();
  return true;
}

Digests DigestTask::Finish() {
  const uint32_t before = posted_.load(std::memory_order_relaxed) - 1;
  if (!SpinWhileEqual(done_, before, kCallerSpin)) {
    caller_asleep_.store(true, std::memory_order_seq_cst);
    while (done_.load(std::memory_order_seq_cst) == before) FutexWait(&done_, before);
    caller_asleep_.store(false, std::memory_order_relaxed);
  }
  Digests out = std::move(out_);
  owner_.unlock();
  return out;
}

void DigestTask::Serve() {
  uint32_t seen = 0;
  auto spin = kHelperSpinAfterJob;
  for (;;) {
    if (!SpinWhileEqual(posted_, seen, spin)) {
      const uint32_t bell = bell_.load(std::memory_order_seq_cst);
      helper_asleep_.store(true, std::memory_order_seq_cst);
      if (posted_.load(std::memory_order_seq_cst) == seen) FutexWait(&bell_, bell);
      helper_asleep_.store(false, std::memory_order_relaxed);
      spin = kHelperSpinAfterWake;  // rung: a job is on its way
      continue;
    }
    seen = posted_.load(std::memory_order_acquire);
    if (stop_) return;
    out_ = TakeDigests(data_, head_);
    done_.store(seen, std::memory_order_seq_cst);
    if (caller_asleep_.load(std::memory_order_seq_cst)) FutexWakeAll(&done_);
    spin = kHelperSpinAfterJob;
  }
}

}  // namespace kx
