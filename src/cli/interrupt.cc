#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kx::cli {
namespace {

// What the handler may touch: plain atomics and a pipe.
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_fd{-1};
struct sigaction g_old_int {};
struct sigaction g_old_term {};

void OnSignal(int sig) {
  const int saved_errno = errno;
  int expected = 0;
  if (!g_signal.compare_exchange_strong(expected, sig)) {
    // Asked twice: stop now, the way the signal would have without us.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else {
    const int fd = g_wake_fd.load();
    const char byte = 1;
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  g_signal.store(0);
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no watch: the signals keep their defaults
  g_wake_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  task_ = std::thread([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
  if (pipe_[1] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  g_wake_fd.store(-1);
  ::close(pipe_[1]);  // the task sees the end of the pipe
  if (task_.joinable()) task_.join();
  ::close(pipe_[0]);
}

int InterruptWatch::Signal() const { return g_signal.load(); }

void InterruptWatch::Watch() {
  pollfd p{pipe_[0], POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char byte = 0;
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n == 0) return;  // closed by the destructor
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (onSignal_) onSignal_(g_signal.load());
    // One call only; wait for the close.
    onSignal_ = nullptr;
  }
}

}  // namespace kx::cli
