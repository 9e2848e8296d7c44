/*
 * Starts a child process whose standard streams are pipes or one pseudo-terminal, gathers its
 * output by polling, and reaps it. The StartedProgram constructor forks and execs. Pump reads
 * whatever is ready into outcome_, and WaitForOutput and Finish both loop over Pump. Finish waits
 * for the child and sets finished_; after that, Signal does nothing and the destructor no longer
 * kills. RunProgram is a start followed by Finish, and ReadFile returns a whole file.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kx::testing {

StartedProgram::StartedProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                               const std::string& cwd, const RunOptions& options)
    : options_(options), start_(std::chrono::steady_clock::now()) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  // Any failure to make pipes or a terminal returns with pid_ still -1, so Finish then reports the
  // default outcome, status -1.
  if (options.columns > 0) {
    winsize ws{};
    ws.ws_col = options.columns;
    ws.ws_row = options.rows;
    // Both ends are then marked close-on-exec so neither leaks into the program; dup2 below gives
    // descriptors 0 to 2 copies without the flag.
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else {
    // O_CLOEXEC keeps every pipe end out of the program except those dup2 places on 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // A sanitizer build's settings reach the program too (the exact
  // environment otherwise holds only what the test gives).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && env.count(name) == 0) env_text.push_back(std::string(name) + "=" + value);
  }
  // These pointers point into `exe`, `args` and `env_text`, which the child still holds when it
  // calls execve.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // setsid starts a new session without a terminal, which TIOCSCTTY needs to make the slave the
    // controlling terminal.
    if (slave >= 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    } else {
      // When /dev/null cannot be opened, descriptor 0 stays the one inherited from the test.
      int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    if (options.file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{options.file_size_limit, options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Exit 126 means the working folder failed and 127 means execve failed, so Outcome::status
    // tells them apart.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes its write ends (or the slave). Otherwise reads would never see end of file,
  // since the parent itself would keep them open.
  if (slave >= 0) {
    ::close(slave);
    fds_[0] = master;
  } else {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
  }
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0 && !finished_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool StartedProgram::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  // poll skips entries with a negative fd, so a closed stream costs nothing; with both closed
  // there is nothing left to read.
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
  // An interrupted poll still counts as open so callers retry. Any other poll failure stops the
  // pumping.
  if (ready < 0) return errno == EINTR;
  std::string* sinks[2] = {&outcome_.out, &outcome_.err};
  for (int i = 0; i < 2; ++i) {
    // revents also reports hang-up and error. The read then returns 0 or fails, which closes that
    // stream below.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of a pipe; a terminal answers EIO once the program is gone.
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

bool StartedProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (outcome_.out.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The 100 ms cap lets the deadline be checked often. When all streams have ended, the text may
    // have come in the last read, so it is checked once more.
    if (!Pump(std::min(left, std::chrono::milliseconds(100)))) return outcome_.out.find(text) != std::string::npos;
  }
  return true;
}

void StartedProgram::Signal(int signal) {
  if (pid_ > 0 && !finished_) ::kill(pid_, signal);
}

Outcome StartedProgram::Finish() {
  if (pid_ <= 0 || finished_) return outcome_;
  auto last = std::chrono::steady_clock::now();
  // The limit counts from the last growth of output, not from the start. With the default 20000
  // ms, a program printing every 10 s is never killed.
  for (;;) {
    const size_t before = outcome_.out.size() + outcome_.err.size();
    // Pump returns false only after both streams ended. waitpid then blocks until the program
    // exits.
    if (!Pump(std::chrono::milliseconds(100))) break;
    if (outcome_.out.size() + outcome_.err.size() != before) last = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - last > options_.limit) {
      ::kill(pid_, SIGKILL);  // a hung program fails the test instead of the suite
      break;
    }
  }
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  finished_ = true;
  outcome_.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  // A signal death maps above 128; SIGKILL from the loop above gives 128 + 9 = 137.
  outcome_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return outcome_;
}

Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                   const RunOptions& options) {
  StartedProgram program(exe, args, env, cwd, options);
  return program.Finish();
}

Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args, const Env& env, const std::string& cwd,
                   std::chrono::milliseconds limit) {
  // Other options keep their defaults: no terminal and no file size limit.
  RunOptions options;
  options.limit = limit;
  return RunProgram(exe, args, env, cwd, options);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kx::testing
