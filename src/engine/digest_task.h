// The digest helper of the scanner: takes the MD5 and the fuzzy hash of one
// buffer on its own thread while the caller runs the rules over the same
// bytes, so a file costs about the longer of the two instead of their sum.
//
// The hand-off is two counters in shared memory: the caller wakes the helper
// with a system call only when the helper sleeps, and sleeps itself only when
// the helper is still busy after a short spin. Waking a sleeping thread takes
// tens of microseconds, as long as the rules take over a small file, so the
// caller rings early (Expect) when it knows a job is coming, before it reads
// the file; the helper then waits for the job awake.
//
// One job at a time: a caller that finds the helper serving another thread is
// told so and digests its buffer itself. Safe for any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kx {

// Fuzzy hash of `data`; empty below 4096 bytes or when hashing fails.
std::string FuzzyOrEmpty(std::string_view data);

// MD5 (32 lower-case hex characters) of `data` and FuzzyOrEmpty(head).
struct Digests {
  std::string md5;
  std::string fuzzy;
};
Digests TakeDigests(std::string_view data, std::string_view head);

class DigestTask {
 public:
  DigestTask();
  ~DigestTask();
  DigestTask(const DigestTask&) = delete;
  DigestTask& operator=(const DigestTask&) = delete;

  // Tells the helper that a job is coming soon, waking it if it sleeps. A
  // hint only: nothing is owned or started.
  void Expect();
  // Hands the digests of `data` and `head` to the helper. False when the
  // helper is serving another caller: nothing was started then. After true,
  // the bytes must stay valid until Finish returns.
  bool Start(std::string_view data, std::string_view head);
  // Waits for the job begun by a successful Start and returns its digests.
  Digests Finish();

 private:
  void Serve();
  // Wakes the helper when it sleeps.
  void RingIfAsleep();

  std::mutex owner_;  // held from a successful Start to its Finish
  std::string_view data_;
  std::string_view head_;
  Digests out_;
  // Jobs posted and jobs done, counted. A waiting caller sleeps on done_;
  // the helper sleeps on bell_, rung by a post or by Expect.
  std::atomic<uint32_t> posted_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<uint32_t> bell_{0};
  std::atomic<bool> helper_asleep_{false};
  std::atomic<bool> caller_asleep_{false};
  bool stop_ = false;  // set before the last post
  std::thread thread_;
};

}  // namespace kx
