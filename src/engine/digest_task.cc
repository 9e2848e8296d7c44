#include "engine/digest_task.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "util/md5.h"
#include "util/ssdeep.h"

namespace kx {
namespace {

// The fuzzy hash needs this many bytes at least.
constexpr size_t kFuzzyMinBytes = 4096;
// After a job the helper spins briefly for the next one, then looks for it
// every kHelperPoll with short sleeps of its own, which cost the scanning
// thread nothing; only after kHelperIdle without a job does it sleep until
// woken. The poll interval is below the time the rules take over a file from
// kDigestOverlapBytes on, so a job is picked up while they run.
constexpr auto kHelperSpin = std::chrono::microseconds(10);
constexpr auto kHelperPoll = std::chrono::microseconds(20);
constexpr auto kHelperIdle = std::chrono::milliseconds(20);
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

// Sleeps until `word` differs from `old`, with `asleep` raised meanwhile so
// that the other side knows to wake it.
void SleepWhileEqual(std::atomic<uint32_t>& word, uint32_t old, std::atomic<bool>& asleep) {
  // Sequentially consistent on both sides: either this side sees the new
  // value, or the other side sees `asleep` and wakes it.
  asleep.store(true, std::memory_order_seq_cst);
  while (word.load(std::memory_order_seq_cst) == old) FutexWait(&word, old);
  asleep.store(false, std::memory_order_relaxed);
}

// Publishes `value` in `word` and wakes its sleeper, if it sleeps.
void Post(std::atomic<uint32_t>& word, uint32_t value, const std::atomic<bool>& asleep) {
  word.store(value, std::memory_order_seq_cst);
  if (asleep.load(std::memory_order_seq_cst)) FutexWakeAll(&word);
}

}  // namespace

std::string FuzzyOrEmpty(std::string_view data) {
  if (data.size() < kFuzzyMinBytes) return {};
  auto h = ssdeep::FuzzyBytes(data);
  return h.err ? std::string() : h.value;
}

Digests TakeDigests(std::string_view data, std::string_view head) {
  return Digests{Md5Hex(data), FuzzyOrEmpty(head)};
}

DigestTask::DigestTask() : thread_([this] { Serve(); }) {}

DigestTask::~DigestTask() {
  std::lock_guard<std::mutex> lock(owner_);  // no job in flight
  stop_ = true;
  Post(posted_, posted_.load(std::memory_order_relaxed) + 1, helper_asleep_);
  thread_.join();
}

bool DigestTask::Start(std::string_view data, std::string_view head) {
  if (!owner_.try_lock()) return false;
  data_ = data;
  head_ = head;
  Post(posted_, posted_.load(std::memory_order_relaxed) + 1, helper_asleep_);
  return true;
}

Digests DigestTask::Finish() {
  const uint32_t job = posted_.load(std::memory_order_relaxed);
  const uint32_t before = job - 1;
  if (!SpinWhileEqual(done_, before, kCallerSpin)) SleepWhileEqual(done_, before, caller_asleep_);
  Digests out = std::move(out_);
  owner_.unlock();
  return out;
}

// Polls `word` with short sleeps until it differs from `old` or `budget`
// has passed; true when it changed.
bool PollWhileEqual(const std::atomic<uint32_t>& word, uint32_t old, std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  const timespec nap{0, std::chrono::nanoseconds(kHelperPoll).count()};
  while (std::chrono::steady_clock::now() < until) {
    ::nanosleep(&nap, nullptr);
    if (word.load(std::memory_order_acquire) != old) return true;
  }
  return false;
}

void DigestTask::Serve() {
  // Short sleeps should be short: without this the kernel may stretch each
  // by its default slack of 50 us.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  uint32_t seen = 0;
  for (;;) {
    if (!SpinWhileEqual(posted_, seen, kHelperSpin) && !PollWhileEqual(posted_, seen, kHelperIdle)) {
      SleepWhileEqual(posted_, seen, helper_asleep_);
    }
    seen = posted_.load(std::memory_order_acquire);
    if (stop_) return;
    out_ = TakeDigests(data_, head_);
    Post(done_, seen, caller_asleep_);
  }
}

}  // namespace kx
