// The digest helper of the scanner: takes the MD5 and the fuzzy hash of one
// buffer on its own thread while the caller runs the rules over the same
// bytes, so a file costs about the longer of the two instead of their sum.
//
// The hand-off is two counters in shared memory: the caller wakes the helper
// with a system call only when the helper has gone to sleep for good, and
// sleeps itself only when the helper is still busy after a short spin.
// Between jobs of a scan the helper looks for the next one with short sleeps
// of its own, so that the scanning thread pays no wake-up per file; it
// sleeps for good only once jobs have stopped coming for a while.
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

  // Hands the digests of `data` and `head` to the helper. False when the
  // helper is serving another caller: nothing was started then. After true,
  // the bytes must stay valid until Finish returns.
  bool Start(std::string_view data, std::string_view head);
  // Waits for the job begun by a successful Start and returns its digests.
  Digests Finish();

 private:
  void Serve();

  std::mutex owner_;  // held from a successful Start to its Finish
  std::string_view data_;
  std::string_view head_;
  Digests out_;
  // Jobs posted and jobs done, counted; each is also the word its waiter
  // sleeps on.
  std::atomic<uint32_t> posted_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> helper_asleep_{false};
  std::atomic<bool> caller_asleep_{false};
  bool stop_ = false;  // set before the last post
  std::thread thread_;
};

}  // namespace kx
