// When the deep-decode client gives deep decoding up: only children that end
// before taking a request count, and only several in a row. This test binary
// is both parent and child: "-stdin" runs the product's child role,
// "-ends-at-start" ends at once with status 0 as a child whose start-up
// failed does, and "-serves <folder>" follows a plan in that folder: the n-th
// child started ends at start when the plan's n-th letter is F, else it
// answers each request with "echo:" and its body, ending after it reads a
// request "crash" and sleeping first on "slow".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "deep/child_entry.h"
#include "deep/deep_frame.h"
#include "deep/phpdeep_client.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The plan's letter for this child; children take them in the order they
// start, one at a time under a lock.
char NextLetter(const fs::path& dir) {
  const int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 'F';
  size_t next = 0;
  std::ifstream(dir / "next") >> next;
  std::ofstream(dir / "next", std::ios::trunc) << next + 1;
  std::string plan;
  std::ifstream(dir / "plan") >> plan;
  ::close(lock);
  return next < plan.size() ? plan[next] : 'G';
}

int ServingChild(const char* dir) {
  if (NextLetter(dir) == 'F') return 0;
  for (;;) {
    auto req = ReadHdr(STDIN_FILENO);
    if (req.err) return 0;
    std::string body(req.value.Len, '\0');
    if (ReadFull(STDIN_FILENO, body.data(), body.size())) return 0;
    if (body == "crash") ::_exit(0);
    if (body == "slow") std::this_thread::sleep_for(milliseconds(600));
    const std::string out = "echo:" + body;
    Hdr reply = req.value;
    reply.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_DATA);
    reply.Len = static_cast<uint32_t>(out.size());
    (void)WriteHdr(STDOUT_FILENO, reply);
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
  }
}

Error Decode(PhpDeepClient& c, const std::string& code, std::string* out) {
  std::istringstream in(code);
  return c.DecodeFromStream(Context::Background(), in, out);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr char kGivenUp[] =
    "[ERROR] [phpdeep] deep decoding is unavailable for the rest of this scan: 3 decoding "
    "children in a row ended before taking a request (the last: exited with status 0)";

class DeepStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx_startup_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    SetLogCapture(&log_);
  }
  void TearDown() override {
    SetLogCapture(nullptr);
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string log_;
};

// Children that never take a request: after three in a row, whatever the
// number of workers, deep decoding is given up, said once, and every later
// request is refused at once without starting a child; each request so far
// is counted as undecoded. A real child in a temporary folder that cannot
// be used fails in just this way.
TEST_F(DeepStartupTest, ChildrenEndingAtStartGiveDeepDecodingUp) {
  struct Case {
    const char* name;
    int workers;
    std::vector<std::string> args;
    const char* tmpdir;  // nullptr: the test's own
  };
  const Case cases[] = {
      {"ends at start, one worker", 1, {"-ends-at-start"}, nullptr},
      {"ends at start, three workers", 3, {"-ends-at-start"}, nullptr},
      {"real child, unusable temporary folder", 2, {"-stdin"}, "/proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir != nullptr) ::setenv("TMPDIR", c.tmpdir, 1);
    log_.clear();
    PhpDeepClient client(milliseconds(3000));
    client.Start(c.workers, c.args);
    for (int i = 0; i < kStartFailureLimit; ++i) {
      std::string out;
      EXPECT_TRUE(Decode(client, "echo 1;", &out)) << i;
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(client.Unavailable());
    const auto before = client.ChildPids();
    for (int i = 0; i < 4; ++i) {
      std::string out;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Decode(client, "echo 1;", &out).Text(), "deep decoder unavailable");
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    }
    // No child is started any more (workers drop theirs as requests come).
    for (pid_t p : client.ChildPids()) {
      EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "child " << p << " started";
    }
    EXPECT_EQ(client.Undecoded(), kStartFailureLimit + 4);
    client.Stop();
    EXPECT_EQ(Occurrences(log_, "deep decoding is unavailable"), 1u) << log_;
    EXPECT_NE(log_.find(kGivenUp), std::string::npos) << log_;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
}

// What a script does to its child is not the decoder failing: children that
// end while running a script, even their first one, and scripts that run out
// of time are replaced as ever; start-up failures count only in an unbroken
// row.
constexpr const char* kEndedAtStart = "ended at start";

TEST_F(DeepStartupTest, ScriptFailuresAndBrokenRowsKeepDeepDecoding) {
  struct Step {
    const char* body;
    // Empty: answered with "echo:" and the body. kEndedAtStart: the child
    // ended before taking the request, seen as the end of its answer or, when
    // it was gone before the request was written, as a broken pipe.
    const char* want_err;
  };
  struct Case {
    const char* name;
    const char* plan;  // one letter per child started: F ends at start, G serves
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"children ending inside a script",
       "GGGGGG",
       {{"crash", "EOF"}, {"crash", "EOF"}, {"crash", "EOF"}, {"crash", "EOF"}, {"last", ""}}},
      {"scripts out of time",
       "GGGGGG",
       {{"slow", "context deadline exceeded"},
        {"slow", "context deadline exceeded"},
        {"slow", "context deadline exceeded"},
        {"slow", "context deadline exceeded"},
        {"last", ""}}},
      // Two fail, one answers (and then ends in a script), two fail again.
      {"an answer between start-up failures",
       "FFGFFG",
       {{"a", kEndedAtStart},
        {"b", kEndedAtStart},
        {"c", ""},
        {"crash", "EOF"},
        {"d", kEndedAtStart},
        {"e", kEndedAtStart},
        {"last", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fs::remove(dir_ / "next");
    std::ofstream(dir_ / "plan", std::ios::trunc) << c.plan;
    PhpDeepClient client(milliseconds(300));
    client.Start(1, {"-serves", dir_.string()});
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.body);
      std::string out;
      Error err = Decode(client, step.body, &out);
      if (std::string_view(step.want_err) == kEndedAtStart) {
        EXPECT_TRUE(err.Text() == "EOF" || err.Text() == std::strerror(EPIPE)) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), step.want_err);
      }
      if (!err) {
        EXPECT_EQ(out, std::string("echo:") + step.body);
      }
    }
    EXPECT_FALSE(client.Unavailable());
    client.Stop();
    EXPECT_EQ(log_.find("deep decoding is unavailable"), std::string::npos) << log_;
  }
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string role = argv[1];
    if (role == "-stdin") {
      kx::RunDeepDecodeChild({.targets = std::vector<std::string>(argv + 2, argv + argc)});
      return 0;
    }
    if (role == "-ends-at-start") return 0;
    if (role == "-serves" && argc >= 3) return kx::ServingChild(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
