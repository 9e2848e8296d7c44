#include "deep/phpdeep_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "base/log.h"
#include "deep/deep_frame.h"

namespace kx {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait on a child's pipe looks at the caller's cancellation.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
// Requests between two looks at a child's CPU time: at most 3 s each, so
// a child checked below the retiring mark cannot reach its limit before the
// next look.
constexpr uint64_t kCpuCheckEvery = 16;

Error ErrDeadline() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
Error ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
Error ErrStopped() {
  static const Error e = Error::New("deep decoder stopped");
  return e;
}
Error ErrUnavailable() {
  static const Error e = Error::New("deep decoder unavailable");
  return e;
}

// How a reaped child ended, for the log.
std::string DescribeEnd(int status) {
  if (status < 0) return "no status";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "ended by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

// The end of one request: the caller's context narrowed to the time-out.
struct Deadline {
  const Context& ctx;
  Clock::time_point at;

  // Waits until `fd` is ready for `events`; the deadline's error otherwise.
  Error Wait(int fd, short events) const {
    for (;;) {
      if (ctx.Cancelled()) return ErrCanceled();
      auto now = Clock::now();
      if (now >= at) return ErrDeadline();
      auto slice = std::min<Clock::duration>(at - now, kCancelPoll);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno != EINTR) return Error::New(std::strerror(errno));
      if (n > 0) return Error();
    }
  }
};

// Reads exactly `n` bytes from a non-blocking descriptor within `d`.
Error ReadWithin(const Deadline& d, int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, buf + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Error::New(done == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::New(std::strerror(errno));
    if (Error err = d.Wait(fd, POLLIN)) return err;
  }
  return Error();
}

// The child's end of the request pipe is closed: it is gone. Recognised by
// identity, as every fixed error.
Error ErrChildGone() {
  static const Error e = Error::New(std::strerror(EPIPE));
  return e;
}

// Writes all of `data` to a non-blocking descriptor within `d`. The worker
// thread blocks SIGPIPE, so a child that is gone shows up as EPIPE; the
// signal left pending on the thread is taken here.
Error WriteWithin(const Deadline& d, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EPIPE) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
      }
      return ErrChildGone();
    }
    if (put < 0 && errno != EAGAIN) return Error::New(std::strerror(errno));
    if (Error err = d.Wait(fd, POLLOUT)) return err;
  }
  return Error();
}

// CPU seconds a process has used, from /proc/<pid>/stat; 0 when unknown.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The only variables a child is started with: what its start-up reads
// (the temporary folder, the interpreter's allocator switch) and the
// sanitizer builds' settings. The scanner's other variables (keys, tokens,
// whatever the operator's shell holds) never reach a script.
constexpr const char* kChildVariables[] = {"TMPDIR", "USE_ZEND_ALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : kChildVariables) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct PhpDeepClient::Request {
  Context ctx;
  bool isFile = false;
  std::string data;
  std::string* w = nullptr;
  std::promise<Error> fCh;
};

struct PhpDeepClient::Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of the child's standard output
};

PhpDeepClient::PhpDeepClient(std::chrono::milliseconds timeout, std::string program)
    : to_(timeout), program_(std::move(program)) {}

PhpDeepClient::~PhpDeepClient() { Stop(); }

Error PhpDeepClient::DecodeFromFile(const Context& ctx, const std::string& path, std::string* out) {
  return Submit(ctx, true, path, out);
}

Error PhpDeepClient::DecodeFromStream(const Context& ctx, std::istream& in, std::string* out) {
  // A read error ends the copy; what was read is sent.
  std::string code;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    code.append(buf, static_cast<size_t>(in.gcount()));
    if (code.size() > kMaxFrameBody) return Errorf("code text over {} bytes", kMaxFrameBody);
  }
  return Submit(ctx, false, std::move(code), out);
}

Error PhpDeepClient::Submit(const Context& ctx, bool is_file, std::string data, std::string* out) {
  auto req = std::make_shared<Request>(Request{ctx, is_file, std::move(data), out, {}});
  auto answer = req->fCh.get_future();
  if (!inCh_.Send(req)) return ErrStopped();
  return answer.get();
}

void PhpDeepClient::Run(int n, const std::vector<std::string>& args) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  RunWorkers(n, args);
}

void PhpDeepClient::Start(int n, const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ || stopped_) return;
  // Marked running before the thread exists, so that a Stop right after
  // Start waits for the workers.
  running_ = true;
  runner_ = std::thread([this, n, args] { RunWorkers(n, args); });
}

void PhpDeepClient::StartChildren(int workers, const std::vector<std::string>& roots) {
  std::vector<std::string> args{"-stdin"};
  args.insert(args.end(), roots.begin(), roots.end());
  Start(workers, args);
}

void PhpDeepClient::RunWorkers(int n, const std::vector<std::string>& args) {
  n = std::max(n, 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.assign(static_cast<size_t>(n), -1);
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([this, i, &args] { Worker(static_cast<size_t>(i), args); });
  }
  for (auto& t : workers) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void PhpDeepClient::Stop() {
  inCh_.Close();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_) stopCv_.wait(lock, [&] { return stopped_; });
    stopped_ = true;
  }
  if (runner_.joinable()) runner_.join();
}

bool PhpDeepClient::Unavailable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unavailable_;
}

int64_t PhpDeepClient::Undecoded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return undecoded_;
}

void PhpDeepClient::NoteStartFailure(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  ++undecoded_;
  if (unavailable_ || ++startFailures_ < kStartFailureLimit) return;
  unavailable_ = true;
  // Once, at the default level: every PHP file from here on gets only the
  // plain scan, and the operator has to know why.
  LogError(
      "[phpdeep] deep decoding is unavailable for the rest of this scan: {} decoding children in a row ended "
      "before taking a request (the last: {}); PHP files get the plain scan only",
      kStartFailureLimit, why);
}

std::vector<pid_t> PhpDeepClient::ChildPids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<pid_t> alive;
  std::copy_if(pids_.begin(), pids_.end(), std::back_inserter(alive), [](pid_t p) { return p > 0; });
  return alive;
}

Error PhpDeepClient::StartChild(Child& c, const std::vector<std::string>& args, size_t slot) {
  // Close-on-exec: a pipe end leaked into a sibling child would keep a
  // killed child's output open, and its reader would never see the end.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Errorf("pipe: {}", std::strerror(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process's open files reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{"kx"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return Errorf("fork/exec {}: {}", program_, std::strerror(rc));
  }
  c.pid = pid;
  c.in = to_child[1];
  c.out = from_child[0];
  // Both ends are waited on with poll, so that a deadline always holds.
  ::fcntl(c.in, F_SETFL, ::fcntl(c.in, F_GETFL) | O_NONBLOCK);
  ::fcntl(c.out, F_SETFL, ::fcntl(c.out, F_GETFL) | O_NONBLOCK);
  std::lock_guard<std::mutex> lock(mu_);
  pids_[slot] = pid;
  return Error();
}

int PhpDeepClient::EndChild(Child& c, size_t slot) {
  int status = -1;
  if (c.pid > 0) {
    (void)::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  CloseFd(c.in);
  CloseFd(c.out);
  c.pid = -1;
  std::lock_guard<std::mutex> lock(mu_);
  pids_[slot] = -1;
  return status;
}

Error PhpDeepClient::Exchange(Child& c, Request& req, bool* untaken) {
  const auto own_end = Clock::now() + to_;
  const auto caller_end = req.ctx.Deadline();
  const Deadline d{req.ctx, caller_end && *caller_end < own_end ? *caller_end : own_end};

  Hdr h = NewRequestHdr(req.isFile ? FrameType::DECODE_REQ_FILE : FrameType::DECODE_REQ_DATA);
  h.Len = static_cast<uint32_t>(req.data.size());
  h.Pid = c.pid;
  const auto hdr = EncodeHdr(h);
  std::string frame(reinterpret_cast<const char*>(hdr.data()), hdr.size());
  frame += req.data;
  *untaken = false;
  if (Error err = WriteWithin(d, c.in, frame)) {
    // No reader left before a byte was taken: the child never got going.
    *untaken = err == ErrChildGone();
    return err;
  }

  std::array<uint8_t, kHdrSize> got{};
  if (Error err = ReadWithin(d, c.out, reinterpret_cast<char*>(got.data()), got.size())) {
    // The child's output ended with the whole request still in its input
    // pipe: it ended before reading it. (A time-out is a script's.)
    int queued = -1;
    *untaken = err != ErrDeadline() && err != ErrCanceled() && ::ioctl(c.in, FIONREAD, &queued) == 0 &&
               static_cast<size_t>(queued) == frame.size();
    return err;
  }
  const Hdr reply = DecodeHdr(got);
  if (Error err = VerifyResponse(reply)) return err;
  if (reply.Len > kMaxFrameBody) return Errorf("Resp: body of {} bytes is over the limit", reply.Len);
  // The reply's type is not looked at: an error text counts as output.
  const size_t start = req.w->size();
  req.w->resize(start + reply.Len);
  return ReadWithin(d, c.out, req.w->data() + start, reply.Len);
}

void PhpDeepClient::Worker(size_t slot, const std::vector<std::string>& args) {
  // Writing to a child that is gone must not end the process, whatever the
  // process does with SIGPIPE elsewhere.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  Child child;
  uint64_t served = 0;
  Error start_err = StartChild(child, args, slot);
  bool answered = false;  // by the current child
  for (;;) {
    auto next = inCh_.Receive();
    if (!next) break;
    Request& req = **next;
    if (Unavailable()) {
      // Given up: no more children are started, and none is kept.
      EndChild(child, slot);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++undecoded_;
      }
      req.fCh.set_value(ErrUnavailable());
      continue;
    }
    // A child near its CPU limit is replaced while it is idle, so that the
    // limit never ends it in the middle of a request.
    if (child.pid > 0 && ++served % kCpuCheckEvery == 0 && CpuSeconds(child.pid) >= kChildRetireCpuSeconds) {
      EndChild(child, slot);
    }
    if (child.pid < 0) {
      start_err = StartChild(child, args, slot);
      answered = false;
    }
    if (child.pid < 0) {
      NoteStartFailure(start_err.Text());
      req.fCh.set_value(start_err);
      continue;
    }
    // A caller that gave up while its request waited costs no child.
    if (req.ctx.Done()) {
      req.fCh.set_value(req.ctx.Cancelled() ? ErrCanceled() : ErrDeadline());
      continue;
    }
    bool untaken = false;
    Error err = Exchange(child, req, &untaken);
    if (err) {
      // Whatever the child does next can reach no later request: its pipes
      // are closed with it.
      const int status = EndChild(child, slot);
      if (untaken && !answered) NoteStartFailure(DescribeEnd(status));
      if (!Unavailable()) start_err = StartChild(child, args, slot);
      answered = false;
    } else {
      answered = true;
      std::lock_guard<std::mutex> lock(mu_);
      startFailures_ = 0;
    }
    req.fCh.set_value(err);
  }
  EndChild(child, slot);
}

}  // namespace kx
