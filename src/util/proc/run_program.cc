#include "util/proc/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kx {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string Describe(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Kills the program and every process of its group. Called before the
// program is reaped, so its group still exists.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

Result<ProgramRun> RunProgram(const Context& ctx, const std::vector<std::string>& argv, int stdin_fd,
                              size_t max_output) {
  ProgramRun run;
  if (argv.empty()) return {run, Error::New("exec: no command")};
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return {run, Errorf("pipe: {}", std::strerror(errno))};
  Fd out_r{outp[0]}, out_w{outp[1]};
  if (::pipe2(errp, O_CLOEXEC) != 0) return {run, Errorf("pipe: {}", std::strerror(errno))};
  Fd err_r{errp[0]}, err_w{errp[1]};
  Fd null_in;
  if (stdin_fd < 0) {
    null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    stdin_fd = null_in.fd;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, STDERR_FILENO);
  // The program leads a process group of its own, so that a kill also ends
  // whatever it started (a shell script's children would otherwise outlive
  // it). It starts with no blocked signals and default dispositions for the
  // ones our threads may block or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  out_w.Reset();
  err_w.Reset();
  if (rc != 0) return {run, Errorf("exec: \"{}\": {}", argv[0], std::strerror(rc))};

  bool out_open = true, err_open = true;
  char buf[16384];
  while (out_open || err_open) {
    int timeout_ms = -1;
    if (auto left = ctx.Remaining()) {
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      if (*left > std::chrono::nanoseconds::zero() && timeout_ms == 0) timeout_ms = 1;
    }
    if (ctx.Cancelled()) timeout_ms = 0;
    // Wake up now and then to notice a cancellation without a deadline.
    if (timeout_ms < 0 || timeout_ms > 100) timeout_ms = 100;
    pollfd fds[2] = {{out_open ? out_r.fd : -1, POLLIN, 0}, {err_open ? err_r.fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Done()) {
      run.killed = true;
      break;
    }
    if (n <= 0) continue;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(out_r.fd, buf, sizeof buf);
      if (got <= 0) {
        out_open = false;
      } else {
        size_t room = max_output > run.out.size() ? max_output - run.out.size() : 0;
        run.out.append(buf, std::min(room, static_cast<size_t>(got)));
        if (static_cast<size_t>(got) > room) {
          run.truncated = true;
          break;
        }
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(err_r.fd, buf, sizeof buf);
      if (got <= 0) err_open = false;
    }
  }
  if (run.killed || run.truncated) KillGroup(pid);
  // The program may close its output and go on running: the deadline still
  // holds while we wait for it to end.
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, (run.killed || run.truncated) ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (ctx.Done()) {
        run.killed = true;
        KillGroup(pid);
      } else {
        ::usleep(2000);
      }
    }
  }
  if (run.killed) return {run, Error::New("signal: killed")};
  if (run.truncated) return {run, Errorf("command {}: output over {} bytes", Describe(argv), max_output)};
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    if (run.exit_status != 0) return {run, Errorf("exit status {}", run.exit_status)};
    if (ctx.Done()) return {run, Errorf("command {} timed out", Describe(argv))};
    return {run, Error()};
  }
  if (WIFSIGNALED(status)) return {run, Errorf("signal: {}", strsignal(WTERMSIG(status)))};
  return {run, Error::New("process ended abnormally")};
}

}  // namespace kx
