// The digest helper: every job comes back with the digests of its own bytes,
// whether the helper was spinning or asleep when it came, and a second caller
// is turned away (to digest inline) while a job is in flight.
#include "engine/digest_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/md5.h"

namespace kx {
namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(DigestTask, JobsGiveTheDigestsOfTheirOwnBytes) {
  std::vector<std::string> inputs;
  for (size_t n : {0, 1, 4095, 4096, 70000, 300000}) inputs.push_back(RandomBytes(n, static_cast<unsigned>(n)));
  DigestTask task;
  // Back to back (the helper still looking for the next job) and after a
  // pause long enough for it to sleep until woken, by the job itself or by
  // an announcement before the pause.
  for (auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
    for (size_t i = 0; i < 2 * inputs.size(); ++i) {
      const bool announce = i >= inputs.size();
      if (announce) task.Expect();
      std::this_thread::sleep_for(pause);
      const std::string& in = inputs[i % inputs.size()];
      const std::string_view head = std::string_view(in).substr(0, 100000);
      ASSERT_TRUE(task.Start(in, head));
      Digests d = task.Finish();
      EXPECT_EQ(d.md5, Md5Hex(in)) << in.size();
      EXPECT_EQ(d.fuzzy, FuzzyOrEmpty(head)) << in.size();
      EXPECT_EQ(d.fuzzy.empty(), head.size() < 4096) << in.size();
    }
  }
}

TEST(DigestTask, ASecondCallerIsTurnedAwayWhileAJobIsInFlight) {
  DigestTask task;
  const std::string big = RandomBytes(1 << 20, 7);
  ASSERT_TRUE(task.Start(big, big));
  std::atomic<bool> second{true};
  std::thread([&] { second = task.Start("x", "x"); }).join();
  EXPECT_FALSE(second.load());
  EXPECT_EQ(task.Finish().md5, Md5Hex(big));
  // Free again once the job is collected.
  ASSERT_TRUE(task.Start("abc", "abc"));
  EXPECT_EQ(task.Finish().md5, Md5Hex("abc"));
}

TEST(DigestTask, ManyThreadsEachGetTheirOwnDigests) {
  DigestTask task;
  std::vector<std::string> inputs;
  for (unsigned i = 0; i < 8; ++i) inputs.push_back(RandomBytes(5000 + 997 * i, i));
  std::atomic<int> wrong{0}, served{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned k = 0; k < 200; ++k) {
        const std::string& in = inputs[(t + k) % inputs.size()];
        Digests d;
        if (task.Start(in, in)) {
          d = task.Finish();
          ++served;
        } else {
          d = TakeDigests(in, in);
        }
        if (d.md5 != Md5Hex(in) || d.fuzzy != FuzzyOrEmpty(in)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served.load(), 0);
}

}  // namespace
}  // namespace kx
