/*
 * Tests RunProgram, which runs an argument list under a Context and reports captured standard
 * output, exit status, and whether the program was killed or its output truncated. The cases cover
 * draining standard error, PATH lookup with the inherited environment and folder, and error texts
 * for failures. They also cover killing on deadline or cancellation (including background
 * children), the output cap, the standard input descriptor, and arguments passed without a shell.
 * TempDir and ProcessEnded are local helpers for scratch files and for confirming that a killed
 * child is gone.
 */
#include "util/proc/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A 1 MiB cap, far above what any test except OutputIsCapped prints.
constexpr size_t kCap = 1 << 20;

// Uses the steady clock so timing checks are not disturbed by wall-clock changes.
milliseconds Since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kx_run_program_XXXXXX").string();
    // An empty path marks a failed mkdtemp, and each test asserts it is non-empty before use.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True once the process is gone or only a zombie (a container's first
// process may not reap orphans).
bool ProcessEnded(pid_t pid) {
  // Signal 0 only probes whether the pid exists, so a failure means the process is already gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the last ')' and a space, as in "123 (sleep) Z". rfind copes with a
  // ')' inside the command name. An unreadable file gives empty text and counts as ended.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(RunProgram, CapturesStandardOutputAndDropsStandardError) {
  // A standard input of -1 means the null device, as
  // StandardInputComesFromTheGivenDescriptorElseTheNullDevice shows.
  auto run = RunProgram(Context::Background(), {"/bin/sh", "-c", "echo to-err >&2; echo to-out"}, -1, kCap);
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.value.out, "to-out\n");
  EXPECT_EQ(run.value.exit_status, 0);
  EXPECT_FALSE(run.value.killed);
  EXPECT_FALSE(run.value.truncated);
}

TEST(RunProgram, LargeStandardErrorDoesNotStallTheProgram) {
  // More than a pipe holds: unless standard error is drained the program
  // blocks and the run ends only at the deadline.
  auto ctx = Context::WithTimeout(std::chrono::seconds(5));
  auto start = Clock::now();
  // Finishing in under 4 s of a 5 s deadline shows that standard error was drained while the
  // program ran.
  auto run = RunProgram(ctx, {"/bin/sh", "-c", "head -c 300000 /dev/zero >&2; echo done"}, -1, kCap);
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.value.out, "done\n");
  EXPECT_LT(Since(start), milliseconds(4000));
}

TEST(RunProgram, BareNameIsLookedUpInThePathAndInheritsEnvironmentAndFolder) {
  ::setenv("KX_RUN_PROGRAM_TEST", "inherited value", 1);
  // A bare "sh" exercises the PATH lookup.
  auto run = RunProgram(Context::Background(), {"sh", "-c", "printf '%s|' \"$KX_RUN_PROGRAM_TEST\"; pwd"}, -1, kCap);
  ::unsetenv("KX_RUN_PROGRAM_TEST");
  ASSERT_FALSE(run.err) << run.err.Text();
  // pwd prints the test's own current folder, showing the child inherits it.
  EXPECT_EQ(run.value.out, "inherited value|" + fs::current_path().string() + "\n");
}

TEST(RunProgram, FailuresAreErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string not_executable = dir.path() + "/decoder.txt";
  std::ofstream(not_executable) << "echo never run\n";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string error_part;
    int exit_status;
  };
  // An exit_status of -1 is expected where no exit status exists: the program could not be
  // started, or it died from a signal.
  const std::vector<Case> cases = {
      {"non-zero exit", {"/bin/sh", "-c", "echo partial; exit 3"}, "exit status 3", 3},
      {"bare name not in PATH", {"kx-no-such-program-4711"}, "exec: \"kx-no-such-program-4711\"", -1},
      {"missing path", {"/nonexistent/kx-decoder"}, "exec: \"/nonexistent/kx-decoder\"", -1},
      {"not executable", {not_executable}, "exec: \"" + not_executable + "\"", -1},
      {"killed by its own signal", {"/bin/sh", "-c", "kill -9 $$"}, "signal: Killed", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunProgram(Context::WithTimeout(std::chrono::seconds(5)), c.argv, -1, kCap);
    ASSERT_TRUE(run.err);
    EXPECT_NE(run.err.Text().find(c.error_part), std::string::npos) << run.err.Text();
    EXPECT_EQ(run.value.exit_status, c.exit_status);
    // killed stays false here because the run's own deadline never fired, even when the program
    // killed itself.
    EXPECT_FALSE(run.value.killed);
  }
}

TEST(RunProgram, EmptyArgumentListIsAnError) {
  auto run = RunProgram(Context::Background(), {}, -1, kCap);
  EXPECT_TRUE(run.err);
}

TEST(RunProgram, ProgramIsKilledWhenTheContextEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"sleeps", {"sleep", "10"}},
      {"prints, then sleeps", {"/bin/sh", "-c", "echo started; sleep 10"}},
      // No output pipe left to watch: only the wait for its end is bounded.
      {"closes its output and runs on", {"/bin/sh", "-c", "exec >&- 2>&-; sleep 10"}},
      // A child keeps the output open after the program itself has exited.
      {"leaves a child holding the output", {"/bin/sh", "-c", "sleep 10 & exit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    // The 200 ms deadline is checked both ways. A floor of 190 ms allows for timer slack. A
    // ceiling of 1500 ms shows the kill is prompt even when no pipe is left to watch, or when a
    // child keeps the pipe open.
    auto run = RunProgram(Context::WithTimeout(milliseconds(200)), c.argv, -1, kCap);
    auto took = Since(start);
    ASSERT_TRUE(run.err);
    // The lowercase "killed" marks RunProgram's own kill, unlike "signal: Killed" for a program
    // that signalled itself.
    EXPECT_EQ(run.err.Text(), "signal: killed");
    EXPECT_TRUE(run.value.killed);
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(1500));
  }
}

TEST(RunProgram, CancellingWithoutDeadlineKillsTheProgram) {
  auto ctx = Context::Background();
  // The lambda holds a copy of ctx, so the test relies on Cancel on that copy reaching the run in
  // progress.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto run = RunProgram(ctx, {"sleep", "10"}, -1, kCap);
  canceller.join();
  EXPECT_TRUE(run.value.killed);
  EXPECT_TRUE(run.err);
  EXPECT_LT(Since(start), milliseconds(1500));
}

TEST(RunProgram, KillReachesWhatTheProgramStarted) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string pid_file = dir.path() + "/child.pid";
  // "sh" becomes $0 and pid_file becomes $1. The script backgrounds sleep, records its pid and
  // waits, so killing only the shell would leave sleep running.
  auto run = RunProgram(Context::WithTimeout(milliseconds(300)),
                        {"/bin/sh", "-c", "sleep 10 >/dev/null 2>&1 & echo $! > \"$1\"; wait", "sh", pid_file}, -1,
                        kCap);
  ASSERT_TRUE(run.value.killed);
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  auto start = Clock::now();
  while (!ProcessEnded(child) && Since(start) < milliseconds(2000)) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(ProcessEnded(child)) << "the background child " << child << " outlived the kill";
  // Cleans up, so that a failure does not leave a sleeping process behind.
  if (!ProcessEnded(child)) ::kill(child, SIGKILL);
}

TEST(RunProgram, OutputIsCapped) {
  struct Case {
    std::string name;
    std::string script;
    size_t cap;
    bool truncated;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", "head -c 1000 /dev/zero", 1000, false, 1000},
      {"one byte over", "head -c 1001 /dev/zero", 1000, true, 1000},
      {"far over", "head -c 500000 /dev/zero", 1000, true, 1000},
      {"endless", "yes", 4096, true, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto run = RunProgram(Context::WithTimeout(std::chrono::seconds(5)), {"/bin/sh", "-c", c.script}, -1, c.cap);
    // Even the endless "yes" case ends well inside the 5 s deadline, without the deadline kill.
    EXPECT_LT(Since(start), milliseconds(3000));
    EXPECT_EQ(run.value.truncated, c.truncated);
    EXPECT_EQ(run.value.out.size(), c.kept);
    EXPECT_EQ(static_cast<bool>(run.err), c.truncated) << run.err.Text();
    EXPECT_FALSE(run.value.killed);
  }
}

TEST(RunProgram, StandardInputComesFromTheGivenDescriptorElseTheNullDevice) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string input = dir.path() + "/input.txt";
  std::ofstream(input) << "line one\nline two\n";
  // O_CLOEXEC keeps the test's descriptor from being inherited as is, so the file can reach cat
  // only through RunProgram's handling of the descriptor.
  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto from_file = RunProgram(Context::WithTimeout(std::chrono::seconds(5)), {"cat"}, fd, kCap);
  ::close(fd);
  ASSERT_FALSE(from_file.err) << from_file.err.Text();
  EXPECT_EQ(from_file.value.out, "line one\nline two\n");

  // Without a descriptor, a reader sees the end of input at once.
  auto start = Clock::now();
  auto from_null = RunProgram(Context::WithTimeout(std::chrono::seconds(5)), {"cat"}, -1, kCap);
  ASSERT_FALSE(from_null.err) << from_null.err.Text();
  EXPECT_EQ(from_null.value.out, "");
  EXPECT_LT(Since(start), milliseconds(3000));
}

TEST(RunProgram, ArgumentsArePassedLiterallyWithoutAShell) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string marker = dir.path() + "/injected";
  const std::vector<std::string> args = {
      "a; touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "*",
      "$HOME",
      "x > " + marker,
      "two  spaces",
      "",
  };
  // printf reuses its format for every remaining argument, so each argument prints as one
  // bracketed line, and the empty argument prints as "[]".
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProgram(Context::WithTimeout(std::chrono::seconds(5)), argv, -1, kCap);
  ASSERT_FALSE(run.err) << run.err.Text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run.value.out, want);
  // A missing marker shows that no shell interpreted the arguments' redirections or command
  // substitutions.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kx
