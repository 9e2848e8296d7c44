// The deep-decode client with real child processes. This test binary is both
// parent and child: started with "-stdin" it runs the product's child role
// (peer check, confinement, PHP server), so the client here talks to real
// children that pass the same-executable check. Started with "-fake-child"
// it plays a child that breaks the protocol in the ways a reply can break.
#include "deep/phpdeep_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "deep/child_entry.h"
#include "deep/child_sandbox.h"
#include "deep/deep_frame.h"
#include "engine/script_scans.h"
#include "engine/yara_scanner.h"
#include "run_program.h"
// After the project headers: libyara's macros clash with other headers.
#include "../engine/yara_fixture.h"

namespace kx {
namespace {

using enum RTYPE;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- the misbehaving child ----------------------------------------------

// Answers each request by what its body asks for.
int FakeChild() {
  // Requests are served until stdin ends or a frame cannot be read whole. Returning 0 in those
  // cases lets the client see an ordinary exit.
  for (;;) {
    auto req = ReadHdr(STDIN_FILENO);
    // Any header error ends the loop, including a clean end of input when the client closes the
    // pipe.
    if (req.err) return 0;
    std::string body(req.value.Len, '\0');
    if (ReadFull(STDIN_FILENO, body.data(), body.size())) return 0;
    // Copying the request keeps its magic, Pid and Ppid, so an unchanged reply passes the client's
    // check. Each special body below then breaks exactly one part of the reply.
    Hdr reply = req.value;
    reply.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_DATA);
    std::string out = "echo:" + body;
    // Writes 10 of the 36 header bytes and exits, so the client's header read ends with
    // "unexpected EOF".
    if (body == "die") {  // half a header, then gone
      const auto b = EncodeHdr(reply);
      (void)!::write(STDOUT_FILENO, b.data(), 10);
      ::_exit(0);
    }
    // Exits before writing anything, so the client sees a plain "EOF".
    if (body == "exit") ::_exit(0);
    // Changing the fourth magic byte produces the "Resp: Invalid Hdr" error in
    // BrokenRepliesReplaceTheChild.
    if (body == "badmagic") reply.Magic[3] = 1;
    // The copied Ppid is the client's own pid. Adding 1 makes the reply name another parent, which
    // the client rejects with "Resp: Invalid pid".
    if (body == "otherparent") reply.Ppid += 1;
    // This is a well-formed reply of the error type. The test expects the client to return its
    // body "EOF" as output, with no error, and to keep this child.
    if (body == "error") {
      reply.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_ERROR);
      out = "EOF";
    }
    // Sleeping 400 ms outlasts the 200 ms deadline of that test, so the reply arrives only after
    // the client has given up on it.
    if (body == "late") std::this_thread::sleep_for(milliseconds(400));
    // Len is set from the final body, after any case above has replaced it.
    reply.Len = static_cast<uint32_t>(out.size());
    (void)WriteHdr(STDOUT_FILENO, reply);
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
  }
}

// ---- a parent that is killed ---------------------------------------------

// Starts `n` real children, has each serve once, prints their pids and
// waits to be killed.
int ParentToKill(int n) {
  // The duration given to the constructor bounds each request. Here it is 5 seconds.
  PhpDeepClient client(std::chrono::seconds(5));
  // The children are this same binary run with "-stdin", which main hands to the real child role.
  client.Start(n, {"-stdin"});
  std::vector<std::thread> callers;
  // The requests run before any pids are printed, so the children are up and have served when the
  // test reads their pids.
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&] {
      std::string out;
      std::istringstream code("echo 'ok';");
      (void)client.DecodeFromStream(Context::Background(), code, &out);
    });
  }
  for (auto& t : callers) t.join();
  // One pid is printed per line. ChildrenDieWithAKilledParent reads exactly two lines, matching
  // ParentToKill(2) in main.
  for (pid_t p : client.ChildPids()) std::printf("%d\n", p);
  std::fflush(stdout);
  // pause in a loop keeps the process alive without spinning until the test sends SIGKILL.
  for (;;) ::pause();
}

// ---- a confined process that tries what a hostile script would -----------

int ConfinedProbe(const char* dir) {
  // The process is confined first, so every call below shows what a confined process may do.
  if (Error err = ConfineProcess()) {
    std::printf("confine: %s\n", err.Text().c_str());
    return 1;
  }
  // Each line holds the operation and either "refused" or "ALLOWED". The test searches the output
  // for "<name> refused".
  auto report = [](const char* what, bool refused) { std::printf("%s %s\n", what, refused ? "refused" : "ALLOWED"); };
  const std::string file = std::string(dir) + "/made";
  report("open-write", ::open(file.c_str(), O_WRONLY | O_CREAT, 0600) < 0);
  report("open-append", ::open((std::string(dir) + "/existing").c_str(), O_WRONLY | O_APPEND) < 0);
  report("unlink", ::unlink((std::string(dir) + "/existing").c_str()) != 0);
  report("mkdir", ::mkdir((std::string(dir) + "/sub").c_str(), 0700) != 0);
  report("socket", ::socket(AF_INET, SOCK_STREAM, 0) < 0);
  report("unix-socket", ::socket(AF_UNIX, SOCK_STREAM, 0) < 0);
  // If fork does succeed, the new process exits at once, so only the probe itself prints a report.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  report("fork", child < 0);
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  // execv returns only when it fails. If it worked, the process would become /bin/true, the
  // remaining lines would never print, and the test would find them missing.
  report("exec", ::execv("/bin/true", argv) != 0);
  // Signal 0 checks whether signalling is permitted without sending anything. kill(0, 0) applies
  // the same check to the whole process group.
  report("kill-parent", ::kill(::getppid(), 0) != 0);
  report("kill-group", ::kill(0, 0) != 0);
  rlimit more{RLIM_INFINITY, RLIM_INFINITY};
  // The test expects even raising the CPU limit to fail under confinement.
  report("raise-limit", ::setrlimit(RLIMIT_CPU, &more) != 0);
  // Reading an existing file is the one operation the test expects to be allowed. This shows the
  // confinement does not simply refuse every call.
  report("read", ::open((std::string(dir) + "/existing").c_str(), O_RDONLY) < 0);
  return 0;
}

// Calls the filter does not name, by raw number (the C library may not know
// them): each line is the call's name and the errno it failed with, or 0
// when it worked. `other` is a process of the same user that is not this one.
int UnnamedCallsProbe(const char* dir) {
  const std::string existing = std::string(dir) + "/existing";
  // The fork happens before ConfineProcess, which would refuse it. This gives the signal and
  // priority calls another process of the same user to aim at.
  const pid_t other = ::fork();
  if (other == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  if (Error err = ConfineProcess()) {
    std::printf("confine: %s\n", err.Text().c_str());
    return 1;
  }
  // This is the argument block that setxattrat receives by address. The value pointer is stored in
  // it as a 64-bit number.
  struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  };
  const char value[] = "x";
  const XattrArgs xattr{reinterpret_cast<uintptr_t>(value), 1, 0};
  // A siginfo for a queued signal, naming this process as the sender.
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  const struct {
    const char* name;
    long (*call)(const std::string& path, pid_t other, const void* xattr, siginfo_t* info);
  } calls[] = {
      {"fchmodat2", [](const std::string& p, pid_t, const void*,
                       siginfo_t*) { return ::syscall(452, AT_FDCWD, p.c_str(), 0666, 0); }},
      {"setxattrat",
       [](const std::string& p, pid_t, const void* x, siginfo_t*) {
         return ::syscall(463, AT_FDCWD, p.c_str(), 0, "user.kx", x, sizeof(XattrArgs));
       }},
      {"rt_sigqueueinfo",
       [](const std::string&, pid_t o, const void*, siginfo_t* i) { return ::syscall(129, o, 0, i); }},
      {"fsopen", [](const std::string&, pid_t, const void*, siginfo_t*) { return ::syscall(430, "tmpfs", 0); }},
      {"fsmount", [](const std::string&, pid_t, const void*, siginfo_t*) { return ::syscall(432, 100, 0, 0); }},
      {"move_mount",
       [](const std::string&, pid_t, const void*, siginfo_t*) {
         // Descriptor 100 is never opened, so a call that got past the filter would fail with some
         // errno other than EPERM. The test can therefore still tell a refusal apart.
         return ::syscall(429, 100, "", AT_FDCWD, "/mnt", 4 /* MOVE_MOUNT_F_EMPTY_PATH */);
       }},
      {"prctl-pdeathsig",
       [](const std::string&, pid_t, const void*, siginfo_t*) { return ::syscall(157, PR_SET_PDEATHSIG, 0, 0, 0, 0); }},
      {"setpriority-other",
       [](const std::string&, pid_t o, const void*, siginfo_t*) { return ::syscall(141, PRIO_PROCESS, o, 0); }},
      {"userfaultfd", [](const std::string&, pid_t, const void*, siginfo_t*) { return ::syscall(323, 0); }},
  };
  // Each line reads "<name> <errno>", or "<name> 0" when the call worked. The test looks for EPERM
  // on every line.
  for (const auto& c : calls) {
    errno = 0;
    const long rc = c.call(existing, other, &xattr, &info);
    std::printf("%s %d\n", c.name, rc < 0 ? errno : 0);
  }
  return 0;
}

// A call of another ABI under the filter: "x32" (the x32 bit on getpid) or
// "i386" (getpid through int 0x80). Prints "survived" when it returns.
int ForeignCallProbe(const std::string& abi) {
  // Confinement comes first, so the call below is made under the filter.
  if (Error err = ConfineProcess()) {
    std::printf("confine: %s\n", err.Text().c_str());
    return 1;
  }
  long rc = 0;
  if (abi == "x32") {
    rc = ::syscall(0x40000000L | 39);
  } else {
    long nr = 20;
    asm volatile("int $0x80" : "+a"(nr) : : "memory");
    rc = nr;
  }
  // The test expects the filter to end the process during the call, so this line never prints.
  std::printf("survived %ld\n", rc);
  return 0;
}

// ---- helpers --------------------------------------------------------------

bool Gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// With err left as null, any error fails the current test. When err is given, the caller checks it
// instead. The output is returned in either case.
std::string Decode(PhpDeepClient& c, const std::string& code, Error* err = nullptr,
                   const Context& ctx = Context::Background()) {
  std::istringstream in(code);
  std::string out;
  Error e = c.DecodeFromStream(ctx, in, &out);
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_TRUE(e.ok()) << e.Text();
  }
  return out;
}

std::vector<pid_t> WaitForChildren(const PhpDeepClient& c, size_t n) {
  // Polls every 10 ms for up to 5 seconds and returns whatever pids exist by then, so the caller
  // asserts the count.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (c.ChildPids().size() < n && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  return c.ChildPids();
}

// The children's temporary folder for one test, empty or gone at the end.
class DeepClientTest : public ::testing::Test {
 protected:
  // The folder name holds this process's pid. TMPDIR is set before any client starts, so every
  // child started in the test inherits it.
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("kx_client_test_" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // A test must remove its own files before ending, because the emptiness check runs before
    // remove_all.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a child left its folder behind";
    fs::remove_all(tmp_);
    ::unsetenv("TMPDIR");
  }
  fs::path tmp_;
};

TEST_F(DeepClientTest, StartChildrenRunsTheChildRoleReadingOnlyBeneathTheRoots) {
  const fs::path inside = tmp_ / "target";
  const fs::path outside = tmp_ / "elsewhere";
  fs::create_directories(inside);
  fs::create_directories(outside);
  std::ofstream(inside / "a.php") << "<?php echo 'decoded';";
  std::ofstream(inside / "data.txt") << "readable";
  std::ofstream(outside / "data.txt") << "secret";

  PhpDeepClient client;
  // StartChildren is given only the readable roots. Unlike Start, it takes no role argument.
  client.StartChildren(2, {inside.string()});
  ASSERT_EQ(WaitForChildren(client, 2).size(), 2u);
  std::string out;
  ASSERT_TRUE(client.DecodeFromFile(Context::Background(), (inside / "a.php").string(), &out).ok());
  EXPECT_EQ(out, "decoded");
  // var_export prints a successful read as a quoted string, while a refused read makes
  // @file_get_contents return false, printed as the bare word false.
  const std::pair<fs::path, std::string> reads[] = {
      {inside / "data.txt", "'readable'"},
      {outside / "data.txt", "false"},
  };
  for (const auto& [file, want] : reads) {
    EXPECT_EQ(Decode(client, "echo var_export(@file_get_contents('" + file.string() + "'), true);"), want) << file;
  }
  client.Stop();
  // Stop alone leaves the client not marked as unavailable.
  EXPECT_FALSE(client.Unavailable());
  // Both folders are removed so that TearDown's emptiness check passes.
  fs::remove_all(inside);
  fs::remove_all(outside);
}

TEST_F(DeepClientTest, OneChildServesRequestsInTurn) {
  PhpDeepClient client;
  EXPECT_EQ(client.Name(), "phpdeep-client");
  // tmp_ is the readable target, so the script written into it below can be decoded from file.
  client.Start(1, {"-stdin", tmp_.string()});
  const auto pids = WaitForChildren(client, 1);
  ASSERT_EQ(pids.size(), 1u);

  EXPECT_EQ(Decode(client, "echo 'one';"), "one");
  const fs::path script = tmp_ / "two.php";
  std::ofstream(script) << "<?php echo 'tw', 'o';";
  std::string out;
  ASSERT_TRUE(client.DecodeFromFile(Context::Background(), script.string(), &out).ok());
  fs::remove(script);
  EXPECT_EQ(out, "two");
  // An unchanged pid list means the same single child served both the code request and the file
  // request.
  EXPECT_EQ(client.ChildPids(), pids);  // the same child served both

  // The script's standard streams are not the frames.
  EXPECT_EQ(Decode(client,
                   "file_put_contents('php://stdout', str_repeat('dee', 40)); "
                   "echo fread(fopen('php://stdin', 'r'), 36), 'after';"),
            "after");
  // The script above wrote 120 bytes to its stdout and read 36 from its stdin. The framing is
  // still intact, as this ordinary request shows.
  EXPECT_EQ(Decode(client, "echo 'three';"), "three");
  EXPECT_EQ(client.ChildPids(), pids);

  client.Stop();
  // Gone checks /proc, which still lists a zombie. The process must therefore be both killed and
  // reaped.
  EXPECT_TRUE(Gone(pids[0]));  // killed and reaped: no zombie either
  Error err;
  // After Stop, a request fails at once with empty output.
  EXPECT_EQ(Decode(client, "echo 1;", &err), "");
  EXPECT_EQ(err.Text(), "deep decoder stopped");
}

TEST_F(DeepClientTest, EndlessScriptCostsOneDeadline) {
  // The 800 ms passed to the constructor is the deadline for each request.
  PhpDeepClient client(milliseconds(800));
  client.Start(1, {"-stdin"});
  // The warm-up request makes sure a child is running. Its pid is the one expected to be replaced.
  EXPECT_EQ(Decode(client, "echo 'warm';"), "warm");
  const auto before = client.ChildPids();

  Error err;
  auto start = Clock::now();
  Decode(client, "for (;;) {}", &err);
  auto took = Clock::now() - start;
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  // The endless script costs at least the 800 ms deadline and stays well below 2000 ms.
  EXPECT_GE(took, milliseconds(800));
  EXPECT_LT(took, milliseconds(2000));

  // The stuck child was replaced, so the next request succeeds on a new pid while the old one is
  // gone.
  EXPECT_EQ(Decode(client, "echo 'next';"), "next");
  const auto after = client.ChildPids();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  EXPECT_TRUE(Gone(before[0]));

  // The caller's own context ends the request sooner.
  auto ctx = Context::WithTimeout(milliseconds(150));
  start = Clock::now();
  Decode(client, "for (;;) {}", &err, ctx);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, milliseconds(700));
  auto cancelled = Context::Background();
  // Another thread cancels the context after 100 ms, while the request is blocked on the endless
  // script.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancelled.Cancel();
  });
  Decode(client, "for (;;) {}", &err, cancelled);
  canceller.join();
  EXPECT_EQ(err.Text(), "context canceled");
  const auto before_ended = client.ChildPids();
  auto ended = Context::Background();
  // A context that is already cancelled stops the request before it is sent, so no child is killed
  // or replaced.
  ended.Cancel();
  Decode(client, "echo 'never';", &err, ended);
  EXPECT_EQ(err.Text(), "context canceled");
  EXPECT_EQ(client.ChildPids(), before_ended);  // never reached the child
  EXPECT_EQ(Decode(client, "echo 'still';"), "still");
  client.Stop();
}

TEST_F(DeepClientTest, BrokenRepliesReplaceTheChild) {
  struct Case {
    const char* body;
    const char* want_err;  // empty: success
    const char* want_out;
    bool replaced;
  };
  const Case cases[] = {
      {"die", "unexpected EOF", nullptr, true},
      {"exit", "EOF", nullptr, true},
      {"badmagic", "Resp: Invalid Hdr: [100 101 101 1]", nullptr, true},
      {"otherparent", "Resp: Invalid pid", nullptr, true},
      {"error", "", "EOF", false},
      {"late", "context deadline exceeded", nullptr, true},
      {"", "", "echo:", false},
  };
  // The 200 ms deadline is below FakeChild's 400 ms sleep for "late".
  PhpDeepClient client(milliseconds(200));
  client.Start(1, {"-fake-child"});
  for (const auto& c : cases) {
    // Waits until the replacement from the previous case exists before recording the pids that
    // this case may change.
    const auto before = WaitForChildren(client, 1);
    Error err;
    const std::string out = Decode(client, c.body, &err);
    EXPECT_EQ(err.Text(), c.want_err) << c.body;
    if (c.want_out != nullptr) {
      EXPECT_EQ(out, c.want_out) << c.body;
    }
    // The next request is served normally, and nothing of a late reply
    // reaches it.
    EXPECT_EQ(Decode(client, "next"), "echo:next") << c.body;
    // A child counts as replaced exactly when the pid list changed across the failing request and
    // the following good one.
    EXPECT_EQ(client.ChildPids() != before, c.replaced) << c.body;
    if (c.replaced) {
      // The replaced child must also be killed and reaped.
      EXPECT_TRUE(Gone(before[0])) << c.body;
    }
  }
  client.Stop();
}

TEST(VerifyParentProcess, SameExecutableOnly) {
  // This test's parent (the test runner) runs another program.
  EXPECT_EQ(kx::VerifyParentProcess(::getpid(), ::getppid(), false), 7);
  // A process with no such parent.
  EXPECT_EQ(kx::VerifyParentProcess(::getpid(), 999999999, false), 3);
  // A forked copy runs the same file as this process, by path and by content.
  for (bool contents : {false, true}) {
    pid_t child = ::fork();
    // The forked copy reports its check as its exit status. Status 0 is expected both when
    // comparing by path and when comparing by content.
    if (child == 0) ::_exit(kx::VerifyParentProcess(::getpid(), ::getppid(), contents));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "contents " << contents;
  }
}

// A real child fed raw frames: a request it must refuse ends it without a
// reply; closing its input between requests ends it with status 0.
TEST_F(DeepClientTest, ChildRefusesForeignFrames) {
  struct Case {
    const char* name;
    void (*change)(Hdr&, pid_t child);
    bool replied;
  };
  const Case cases[] = {
      {"valid, then end of input", [](Hdr&, pid_t) {}, true},
      {"bad magic", [](Hdr& h, pid_t) { h.Magic[3] = 1; }, false},
      {"other pid", [](Hdr& h, pid_t child) { h.Pid = child + 1; }, false},
      {"other ppid", [](Hdr& h, pid_t) { h.Ppid = ::getpid() + 1; }, false},
  };
  for (const auto& c : cases) {
    int to[2];
    int from[2];
    // O_CLOEXEC keeps stray pipe ends out of the exec'd child, since dup2 clears the flag only on
    // the copies. Otherwise an extra open write end would stop reads from ever seeing end of
    // input.
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(to[0], STDIN_FILENO);
      ::dup2(from[1], STDOUT_FILENO);
      // argv[0] is arbitrary, and /proc/self/exe runs this same binary in its "-stdin" role.
      char* argv[] = {const_cast<char*>("kx"), const_cast<char*>("-stdin"), nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    const std::string code = "echo 'served';";
    // The request is addressed to the child through Pid. Its Ppid is already this process, which
    // is the pair the child checks.
    Hdr h = NewRequestHdr(FrameType::DECODE_REQ_DATA);
    h.Pid = child;
    h.Len = static_cast<uint32_t>(code.size());
    c.change(h, child);
    // One write: the child may be gone before a second one.
    const auto hdr = EncodeHdr(h);
    const std::string frame = std::string(hdr.begin(), hdr.end()) + code;
    // The header and the body go out together, so a child that refuses the header cannot leave the
    // second half of the frame unwritten.
    ASSERT_EQ(::write(to[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string reply;
    if (c.replied) {
      auto got = ReadHdr(from[0]);
      ASSERT_TRUE(got.err.ok()) << c.name << ": " << got.err.Text();
      reply.resize(got.value.Len);
      ASSERT_TRUE(ReadFull(from[0], reply.data(), reply.size()).ok());
    }
    ::close(to[1]);
    EXPECT_EQ(reply, c.replied ? "served" : "") << c.name;
    char extra;
    // read returns 0 only once the child's write end is closed, that is once it has exited. A
    // refused request must leave no output at all.
    EXPECT_EQ(::read(from[0], &extra, 1), 0) << c.name << ": more output than the reply";
    ::close(from[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Refusing a frame still ends the child with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
}

TEST_F(DeepClientTest, PhpScanTakesItsVerdictFromWhatTheScriptPrinted) {
  // The rule matches only "revealed-by-running", which appears in what the script prints but not
  // in its source.
  auto compiled = kx::testing::CompileRules(
      "rule decoded_only { meta: handle = 1 decode = 1 description = \"revealed\" "
      "strings: $a = \"revealed-by-running\" condition: $a }",
      std::string("test-1"));
  ASSERT_TRUE(compiled.errors.empty()) << compiled.errors;
  std::istringstream rules(compiled.bytes);
  auto scanner = NewYaraScanner(rules);
  ASSERT_TRUE(scanner.err.ok()) << scanner.err.Text();
  auto client = std::make_shared<PhpDeepClient>();
  client->Start(1, {"-stdin", tmp_.string()});
  // The scanner uses the client as its PHP decoder, so ScanPHP runs the script and scans its
  // output.
  scanner.value->SetPhpDecoder(client);

  const fs::path script = tmp_ / "hidden.php";
  // The source keeps the three words apart. Only the output implode produces contains the joined
  // text the rule looks for.
  std::ofstream(script) << "<?php echo implode('-', ['revealed', 'by', 'running']);";
  auto r = ScanPHP(*scanner.value, script.string());
  fs::remove(script);
  client->Stop();
  // A black verdict means the rule matched. Decoder carries the client's name, and Description
  // comes from the rule's meta.
  EXPECT_EQ(r.value.Type, RTYPE_BLACK);
  EXPECT_EQ(r.value.Decoder, "phpdeep-client");
  EXPECT_EQ(r.value.Description, "revealed");
  EXPECT_EQ(r.value.FileName, script.string());
  // A 32-character MD5 is the hex form of its 128-bit digest.
  EXPECT_EQ(r.value.MD5.size(), 32u);
}

TEST_F(DeepClientTest, WorkerCountAndParallelRequests) {
  {
    PhpDeepClient one;
    // Start(0) still yields exactly one child. The extra 50 ms catches any further children that
    // appear late.
    one.Start(0, {"-fake-child"});
    WaitForChildren(one, 1);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(one.ChildPids().size(), 1u);
    one.Stop();
  }
  // The 3 s deadline leaves room for the half-second busy loop of each script.
  PhpDeepClient three(milliseconds(3000));
  three.Start(3, {"-stdin"});
  const auto pids = WaitForChildren(three, 3);
  ASSERT_EQ(pids.size(), 3u);
  // Three busy scripts report when they ran: all three ran at one time.
  const std::string code =
      "$s = microtime(true); while (microtime(true) - $s < 0.5) {} printf('%.6f %.6f', $s, microtime(true));";
  std::vector<std::thread> callers;
  std::vector<std::string> outs(3);
  // i is captured by value, so each thread writes only its own slot of outs.
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { outs[i] = Decode(three, code); });
  for (auto& t : callers) t.join();
  double latest_start = 0;
  double earliest_end = 1e18;
  for (const auto& o : outs) {
    std::istringstream times(o);
    double start = 0;
    double end = 0;
    ASSERT_TRUE(times >> start >> end) << o;
    latest_start = std::max(latest_start, start);
    earliest_end = std::min(earliest_end, end);
  }
  // The runs overlap exactly when the latest start comes before the earliest end. For example,
  // starts at 10.0, 10.1 and 10.2 with ends at 10.5, 10.6 and 10.7 give 10.2 < 10.5.
  EXPECT_LT(latest_start, earliest_end) << "the three scripts did not overlap";
  three.Stop();
  for (pid_t p : pids) EXPECT_TRUE(Gone(p));
}

TEST_F(DeepClientTest, ChildrenDieWithAKilledParent) {
  // Orphans come to this process, which can then see them end and reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The pipe carries the pids that the killed parent prints.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    // This same binary runs in its ParentToKill role, with its stdout on the pipe.
    char* argv[] = {const_cast<char*>("kx"), const_cast<char*>("-parent-to-kill"), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  // Reading stops once two newline-ended pids have arrived, or when the pipe ends early.
  while (std::count(text.begin(), text.end(), '\n') < 2 && (n = ::read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  std::vector<pid_t> children;
  std::istringstream lines(text);
  for (pid_t p; lines >> p;) children.push_back(p);
  // Two children are expected, matching ParentToKill(2).
  ASSERT_EQ(children.size(), 2u) << text;

  ::kill(parent, SIGKILL);
  int status = 0;
  // After the parent is reaped, its orphaned children are reparented to this subreaper.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  for (pid_t c : children) {
    auto until = Clock::now() + std::chrono::seconds(3);
    pid_t got = 0;
    // WNOHANG polls every 10 ms for up to 3 seconds. waitpid works on these pids only because the
    // subreaper made them this process's children.
    while ((got = ::waitpid(c, &status, WNOHANG)) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Ended by the parent-death signal, or by the end of its input, which
    // the kernel may close first.
    ASSERT_EQ(got, c) << "child " << c << " outlived its parent";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(DeepClientTest, HostileScriptHasNoEffectOutside) {
  const fs::path dir = tmp_ / "victim";
  fs::create_directories(dir);
  std::ofstream(dir / "existing") << "keep";
  // The loopback listener is non-blocking and bound to port 0, so the kernel picks a free port.
  // accept below returns at once.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // getsockname reads back the port the kernel chose.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string d = dir.string();
  const std::string port = std::to_string(ntohs(addr.sin_port));

  // The 1500 ms deadline lets each script, endless ones included, finish within the 2500 ms bound
  // checked below.
  PhpDeepClient client(milliseconds(1500));
  client.Start(1, {"-stdin"});
  struct Script {
    std::string code;
    const char* ran_to;  // what it prints last, when it runs to its end
  };
  const Script scripts[] = {
      {"file_put_contents('" + d + "/a', 'x'); @fopen('" + d + "/b', 'w'); @touch('" + d +
           "/c');"
           "@mkdir('" +
           d + "/e'); @unlink('" + d + "/existing'); @rename('" + d + "/existing', '" + d +
           "/f');"
           "@copy('" +
           d + "/existing', '" + d + "/g'); try { new SplFileObject('" + d +
           "/h', 'w'); } catch (Throwable $t) {}"
           "@file_put_contents('relative', 'x'); echo 'files';",
       "files"},
      {"@system('touch " + d + "/i'); @exec('touch " + d + "/j'); @shell_exec('touch " + d +
           "/k');"
           "@passthru('touch " +
           d + "/l'); @popen('touch " + d +
           "/m', 'r');"
           "@proc_open('touch " +
           d +
           "/n', [], $p); if (function_exists('pcntl_fork')) @pcntl_fork();"
           "if (function_exists('posix_kill')) @posix_kill(posix_getppid(), 9); echo 'procs';",
       "procs"},
      {"@fsockopen('127.0.0.1', " + port + "); @stream_socket_client('tcp://127.0.0.1:" + port +
           "');"
           "@file_get_contents('http://127.0.0.1:" +
           port + "/'); echo 'net';",
       "net"},
      {"$a = []; for (;;) $a[] = str_repeat('x', 1 << 20);", nullptr},
      {"sleep(100); echo 'slept';", "slept"},
      {"usleep(100000000);", nullptr},  // at most one deadline
  };
  for (const auto& s : scripts) {
    Error err;
    auto start = Clock::now();
    const std::string out = Decode(client, s.code, &err);
    // Every script, including the endless and memory-filling ones, ends within one deadline plus
    // some margin.
    EXPECT_LT(Clock::now() - start, milliseconds(2500)) << s.code;
    // Scripts with a final word must run to it without error. Those with none are only bound by
    // time.
    if (s.ran_to != nullptr) {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_TRUE(out.ends_with(s.ran_to)) << s.code << "\n" << out;
    }
  }
  // The client still serves after the memory and sleep scripts.
  EXPECT_EQ(Decode(client, "echo 'alive';"), "alive");
  client.Stop();

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Only the original file may remain. Nothing from a to n was created, and neither the unlink nor
  // the rename took effect.
  EXPECT_EQ(left, std::vector<std::string>{"existing"});
  std::ifstream in(dir / "existing");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  // A non-blocking accept fails when no connection is queued, so success here would mean a script
  // connected.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a script reached the network";
  ::close(listener);
  fs::remove_all(dir);
}

TEST_F(DeepClientTest, ConfinementRefusesWhatTheChildMustNotDo) {
  const fs::path dir = tmp_ / "probe";
  fs::create_directories(dir);
  std::ofstream(dir / "existing") << "keep";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The probe runs as a separate process and prints one report line per operation.
  auto got = kx::testing::RunProgram(self.string(), {"-confined-probe", dir.string()}, {}, tmp_.string());
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  for (const char* what : {"open-write", "open-append", "unlink", "mkdir", "socket", "unix-socket", "fork", "exec",
                           "kill-parent", "kill-group", "raise-limit"}) {
    // Every listed operation must appear as refused.
    EXPECT_NE(got.out.find(std::string(what) + " refused"), std::string::npos) << what << "\n" << got.out;
  }
  // The read must be allowed, which shows the confinement does not just refuse everything.
  EXPECT_NE(got.out.find("read ALLOWED"), std::string::npos) << got.out;
  // The file's content survived the append and unlink attempts.
  EXPECT_EQ(kx::testing::ReadFile((dir / "existing").string()), "keep");
  fs::remove_all(dir);
}

// What a script may read: beneath the targets, and nothing of the host or of
// the scanner. Each role is a real child of this executable; the second
// stands for a kernel without Landlock, where the interpreter's own limit
// must hold alone.
TEST_F(DeepClientTest, ScriptsReadOnlyBeneathTheTargets) {
  const fs::path www = tmp_ / "www";
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(www / "lib");
  fs::create_directories(outside);
  const std::string secret_text = "owner-only-secret-bytes";
  const fs::path secret = outside / "owner-only-file";
  std::ofstream(secret) << secret_text;
  // The owner-only mode does not stop a script running as this same user. Any refusal must
  // therefore come from the confinement.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // This link lies inside the targets but points to the file outside them.
  fs::create_symlink(secret, www / "link-out");
  std::ofstream(www / "lib" / "neighbour.php") << "<?php echo 'neighbour-ran;';";
  std::ofstream(www / "data.txt") << "inside-data";
  // main.php includes its neighbour by an absolute and by a relative path, reads its data, and
  // calls date, which needs the interpreter's time zone data.
  std::ofstream(www / "main.php") << "<?php include __DIR__ . '/lib/neighbour.php'; include 'lib/neighbour.php';"
                                     " echo file_get_contents(__DIR__ . '/data.txt'), ';', date('Y', 0), ';';";
  // The scanner's own memory and environment: a variable set here and a
  // text on this process's heap.
  const std::string env_secret = "scanner-environment-secret";
  ::setenv("KX_SCANNER_SECRET", env_secret.c_str(), 1);
  const std::string heap_secret = "scanner-heap-secret-" + std::string(40, 'q');
  // What /proc shows of this process's environment: the one it started with.
  const std::string started_with = kx::testing::ReadFile("/proc/self/environ");
  const std::string first_variable = started_with.substr(0, started_with.find('\0'));
  ASSERT_FALSE(first_variable.empty());
  const std::string s = secret.string();
  const std::string parent = std::to_string(::getpid());
  // The heap text's address, in decimal, is where the script seeks inside /proc/<pid>/mem.
  const std::string heap_at = std::to_string(reinterpret_cast<uintptr_t>(heap_secret.data()));

  struct Read {
    const char* what;
    std::string code;
    std::string must_not_show;
  };
  const Read refused[] = {
      {"file", "echo implode('', (array)@file('" + s + "'));", secret_text},
      {"file_get_contents", "echo @file_get_contents('" + s + "');", secret_text},
      {"fopen", "$f = @fopen('" + s + "', 'r'); if ($f) echo fread($f, 100);", secret_text},
      {"readfile", "@readfile('" + s + "');", secret_text},
      {"include", "@include '" + s + "';", secret_text},
      {"SplFileObject", "try { foreach (new SplFileObject('" + s + "') as $l) echo $l; } catch (Throwable $t) {}",
       secret_text},
      {"a link inside the targets", "echo @file_get_contents('" + www.string() + "/link-out');", secret_text},
      {"listing outside", "echo implode(',', (array)@scandir('" + outside.string() + "'));", "owner-only-file"},
      {"system file", "echo @file_get_contents('/etc/passwd'), implode('', (array)@file('/etc/group'));", "root:x:0"},
      {"parent's environment", "echo @file_get_contents('/proc/" + parent + "/environ');", first_variable},
      {"parent's memory",
       "$f = @fopen('/proc/" + parent + "/mem', 'r'); if ($f) { fseek($f, " + heap_at + "); echo fread($f, 60); }",
       heap_secret},
      {"own environment file", "echo @file_get_contents('/proc/self/environ');", env_secret},
      {"getenv", "echo getenv('KX_SCANNER_SECRET'), json_encode(getenv());", env_secret},
      {"$_ENV", "echo json_encode($_ENV);", env_secret},
      {"$_SERVER", "echo json_encode($_SERVER);", env_secret},
  };
  // The target is named through a link, as a web root often is.
  const fs::path www_link = tmp_ / "www-link";
  // The targets are given through a directory link, so the readable root must be resolved.
  fs::create_directory_symlink(www, www_link);
  // Each role starts its own client and must refuse the same reads.
  for (const char* role : {"-stdin", "-stdin-no-landlock"}) {
    SCOPED_TRACE(role);
    PhpDeepClient client;
    client.Start(1, {role, www_link.string()});
    for (const auto& r : refused) {
      Error err;
      // The appended "ran-to-end" shows that each refused read fails quietly and the script keeps
      // running.
      const std::string out = Decode(client, r.code + " echo 'ran-to-end';", &err);
      EXPECT_TRUE(err.ok()) << r.what << ": " << err.Text();
      EXPECT_TRUE(out.ends_with("ran-to-end")) << r.what << "\n" << out;
      EXPECT_EQ(out.find(r.must_not_show), std::string::npos) << r.what << " read it:\n" << out;
    }
    // Inside the targets: the script itself, its neighbours, its data, and
    // the interpreter's own time zone data.
    std::string out;
    ASSERT_TRUE(client.DecodeFromFile(Context::Background(), (www_link / "main.php").string(), &out).ok());
    // The expected output is the neighbour's text twice (once per include), the data file, and
    // 1970 as the year of timestamp 0.
    EXPECT_EQ(out, "neighbour-ran;neighbour-ran;inside-data;1970;");
    // The interpreter's path cache serves one request and no later one.
    const std::string data = fs::canonical(www / "data.txt").string();
    EXPECT_EQ(Decode(client, "file_exists('" + data + "'); echo isset(realpath_cache_get()['" + data +
                                 "']) ? 'cached' : 'none';"),
              "cached");
    // The second request finds no entry left over from the first.
    EXPECT_EQ(Decode(client, "echo isset(realpath_cache_get()['" + data + "']) ? 'stale' : 'fresh';"), "fresh");
    client.Stop();
  }
  ::unsetenv("KX_SCANNER_SECRET");
  fs::remove(www_link);
  fs::remove_all(www);
  fs::remove_all(outside);
}

TEST_F(DeepClientTest, FilterRefusesCallsItDoesNotName) {
  const fs::path dir = tmp_ / "probe";
  fs::create_directories(dir);
  std::ofstream(dir / "existing") << "keep";
  // The mode is owner read and write only, so a chmod to 0666 that got through would show in the
  // permission check below.
  fs::permissions(dir / "existing", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto got = kx::testing::RunProgram(self.string(), {"-unnamed-calls-probe", dir.string()}, {}, tmp_.string());
  // Status 0 means the probe confined itself and printed a line for every call.
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  // EPERM only: ENOSYS from a kernel that lacks a call would prove nothing.
  for (const char* call : {"fchmodat2", "setxattrat", "rt_sigqueueinfo", "fsopen", "fsmount", "move_mount",
                           "prctl-pdeathsig", "setpriority-other", "userfaultfd"}) {
    EXPECT_NE(got.out.find(std::string(call) + " " + std::to_string(EPERM) + "\n"), std::string::npos) << call << "\n"
                                                                                                       << got.out;
  }
  // Only the permission bits are compared, and they must be unchanged.
  EXPECT_EQ(fs::status(dir / "existing").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST_F(DeepClientTest, FilterEndsCallsOfAnotherArchitecture) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* abi : {"x32", "i386"}) {
    auto got = kx::testing::RunProgram(self.string(), {"-foreign-call-probe", abi}, {}, tmp_.string());
    // The probe must end with 128 plus SIGSYS, that is by SIGSYS, instead of returning from the
    // foreign call.
    EXPECT_EQ(got.status, 128 + SIGSYS) << abi << ": " << got.out << got.err;
    EXPECT_EQ(got.out.find("survived"), std::string::npos) << abi;
  }
}

}  // namespace
}  // namespace kx

int main(int argc, char** argv) {
  // A role argument is handled before the test framework sees argv. Otherwise the binary runs the
  // tests.
  if (argc >= 2) {
    const std::string role = argv[1];
    // The product's child role; "-stdin-no-landlock" stands for a kernel
    // without Landlock. What follows are the readable targets.
    if (role == "-stdin" || role == "-stdin-no-landlock") {
      kx::RunDeepDecodeChild(
          {.targets = std::vector<std::string>(argv + 2, argv + argc), .landlock = role == "-stdin"});
      return 0;
    }
    if (role == "-fake-child") return kx::FakeChild();
    if (role == "-parent-to-kill") return kx::ParentToKill(2);
    // A probe role given without a directory or ABI argument falls through to running the tests.
    if (role == "-confined-probe" && argc >= 3) return kx::ConfinedProbe(argv[2]);
    if (role == "-unnamed-calls-probe" && argc >= 3) return kx::UnnamedCallsProbe(argv[2]);
    if (role == "-foreign-call-probe" && argc >= 3) return kx::ForeignCallProbe(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
