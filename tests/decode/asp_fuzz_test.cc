// Robustness: hostile and broken input must neither crash nor hang the
// decoder, and output never exceeds input.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "asp_test_util.h"
#include "decode/asp_decoder.h"

namespace kx {
namespace {

// Ends the process when a test outlives its time: a decoder that spins must
// fail the suite, not stall it.
class Watchdog {
 public:
  // The thread is started in the initializer list, yet it still sees a built mu_, cv_ and done_:
  // members are initialized in declaration order, and thread_ is declared last.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          // With a predicate, wait_for returns false only when the limit passes while done_ is
          // still false. A spurious wakeup just rechecks done_.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "decoder did not finish in time: hang\n");
            // The process is aborted because a decoder that never returns keeps the test thread
            // from reaching any assertion, so only another thread can end the run.
            std::abort();
          }
        }) {}
  // done_ is set under the lock before notifying, so the watcher cannot miss it between its check
  // and its sleep. join then waits until the watcher has seen it and returned.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Bytes that drive the state machine, mixed with arbitrary ones.
constexpr char kInteresting[] = "#@~^=%&;<>\r\nAZaz09+/!*$lt gt amp x";

std::string RandomInput(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len_dist(0, max_len);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> any_byte(0, 255);
  // sizeof counts the terminating NUL, so the upper bound sizeof - 2 is the index of the last real
  // character, and the NUL is never picked.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kInteresting) - 2);
  std::string s(len_dist(rng), '\0');
  for (char& ch : s) {
    const int k = kind(rng);
    // Values 0 to 4 of kind's 0 to 9 take a byte from kInteresting, and the rest take any byte, so
    // about half of each input is a byte the decoder reacts to.
    ch = k < 5 ? kInteresting[pick(rng)] : static_cast<char>(any_byte(rng));
  }
  // Now and then a real marker with a small or a huge length.
  if (!s.empty() && kind(rng) < 4) {
    // The s.empty() check above keeps this range 0..size-1 valid. The insert position may be any
    // index, including the start.
    std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
    // Half the time this is a header whose length is a random 0 to 255, encoded with the test
    // helper. Otherwise it is the fixed header string.
    const std::string head = kind(rng) < 5 ? "#@~^" + asptest::Base64Number(any_byte(rng)) : "#@~^/////w==";
    s.insert(at(rng), head);
  }
  return s;
}

AspOptions RandomOptions(std::mt19937& rng) {
  // page(0, 6) picks one of these seven entries, so the distribution's upper bound must stay one
  // less than the array size.
  static constexpr int kPages[] = {0, 932, 936, 949, 950, 1361, 1252};
  std::uniform_int_distribution<int> bit(0, 1);
  std::uniform_int_distribution<int> page(0, 6);
  AspOptions o;
  o.urlState = bit(rng);
  o.htmlState = bit(rng);
  o.smart = bit(rng) != 0;
  o.codePage = kPages[page(rng)];
  return o;
}

// This is the contract every fuzz case checks. The status is either 0 or kAspStatusTooLongName,
// the latter must carry an error, and the output is never longer than the input.
void CheckOne(const std::string& in, AspOptions opt) {
  std::string out;
  Result<int> r = AspDecode(opt, in, &out);
  ASSERT_TRUE(r.value == 0 || r.value == kAspStatusTooLongName) << r.value;
  if (r.value == kAspStatusTooLongName) {
    ASSERT_TRUE(r.err);
  }
  // An ASSERT inside a void helper returns only from CheckOne, so the calling loop moves on to the
  // next case. SCOPED_TRACE names the case in the failure message.
  ASSERT_LE(out.size(), in.size());
}

TEST(AspFuzz, RandomBytes) {
  Watchdog watchdog(std::chrono::seconds(60));
  // The fixed seed makes a failure repeat with the same inputs on every run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Every tenth input may be up to 20000 bytes long, and the rest up to 300, so long inputs
    // appear without slowing the whole loop.
    const std::string in = RandomInput(rng, i % 10 == 0 ? 20000 : 300);
    SCOPED_TRACE(i);
    CheckOne(in, RandomOptions(rng));
  }
}

TEST(AspFuzz, TruncatedAndMutatedBlocks) {
  Watchdog watchdog(std::chrono::seconds(60));
  std::mt19937 rng(7);
  std::string plain;
  for (int c = 32; c < 127; ++c) plain += static_cast<char>(c);
  plain += "\r\n\t\xB0\xA1";
  // The page holds two real blocks with text between them. The first block also covers every
  // printable character, control characters and two high bytes.
  const std::string page = "<%" + asptest::Block(plain) + "%>text<%" + asptest::Block("second") + "%>";
  // cut runs from 0, an empty input, up to page.size() inclusive, so every prefix is tried,
  // including the whole page. Each prefix is tried with the default options and with code page
  // 936.
  for (std::size_t cut = 0; cut <= page.size(); ++cut) {
    SCOPED_TRACE(cut);
    CheckOne(page.substr(0, cut), {});
    AspOptions gbk;
    gbk.codePage = 936;
    CheckOne(page.substr(0, cut), gbk);
  }
  std::uniform_int_distribution<std::size_t> at(0, page.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string m = page;
    // Between 1 and 4 bytes are overwritten, cycling with i. A position can be hit twice.
    for (int k = 0; k < 1 + i % 4; ++k) m[at(rng)] = static_cast<char>(any_byte(rng));
    SCOPED_TRACE(i);
    CheckOne(m, RandomOptions(rng));
  }
}

TEST(AspFuzz, MutatedCorpusSample) {
  Watchdog watchdog(std::chrono::seconds(60));
  const auto path = std::filesystem::path(KX_CORPUS_DIR) / "webshells/asp/xakep-shells/ASP/Rader.asp";
  // The corpus may be absent on a machine, so the test skips instead of failing.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus sample missing";
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  const std::string page = s.str();
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> at(0, page.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (int i = 0; i < 200; ++i) {
    // The prefix length is at(rng) + 1, which ranges over 1..page.size(). m is never empty, so the
    // index range 0..m.size()-1 used below stays valid.
    std::string m = page.substr(0, at(rng) + 1);
    for (int k = 0; k < 8; ++k) {
      // Eight overwrites at random positions of the prefix. Repeated positions are allowed.
      m[std::uniform_int_distribution<std::size_t>(0, m.size() - 1)(rng)] = static_cast<char>(any_byte(rng));
    }
    SCOPED_TRACE(i);
    CheckOne(m, RandomOptions(rng));
  }
}

}  // namespace
}  // namespace kx
