#include "deep/child_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace kx {
namespace {

Error SysErr(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Error SetLimit(int resource, rlim_t value, const char* what) {
  rlimit lim{value, value};
  if (::setrlimit(resource, &lim) != 0) return SysErr(what);
  return Error();
}

// The filter refuses (EPERM) every call it does not name below; calls of
// another architecture or of the x32 ABI end the process. The groups name
// what the interpreter and the frame loop use each call for.

// Memory: the interpreter's allocator and the C library's.
constexpr int kMemory[] = {
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
};
// Reading what is open: request frames, script files and their includes.
constexpr int kReading[] = {
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(preadv2), SCMP_SYS(lseek),
};
// Writing to descriptors already open: reply frames and the null device.
// Nothing the child opens itself is writable (see the open rules).
constexpr int kWriting[] = {SCMP_SYS(write), SCMP_SYS(writev)};
// Looking at files and folders without changing them: include paths,
// file_exists and friends, directory listings, realpath.
constexpr int kFileInfo[] = {
    SCMP_SYS(stat),     SCMP_SYS(fstat),      SCMP_SYS(lstat),      SCMP_SYS(newfstatat), SCMP_SYS(statx),
    SCMP_SYS(access),   SCMP_SYS(faccessat),  SCMP_SYS(faccessat2), SCMP_SYS(readlink),   SCMP_SYS(readlinkat),
    SCMP_SYS(getdents), SCMP_SYS(getdents64), SCMP_SYS(getcwd),     SCMP_SYS(chdir),      SCMP_SYS(fchdir),
    SCMP_SYS(statfs),   SCMP_SYS(fstatfs),    SCMP_SYS(close),
};
// Descriptor housekeeping and waiting on the frame pipes.
constexpr int kDescriptors[] = {
    SCMP_SYS(fcntl), SCMP_SYS(dup),   SCMP_SYS(dup2),   SCMP_SYS(dup3),
    SCMP_SYS(poll),  SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
};
// Clocks and sleeps (microtime, usleep, the interpreter's time limits).
constexpr int kTime[] = {
    SCMP_SYS(clock_gettime),   SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),  SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(setitimer),    SCMP_SYS(getitimer),    SCMP_SYS(alarm),
};
// The process's own signal handling (the interpreter defers signals while
// it runs critical sections).
constexpr int kOwnSignals[] = {
    SCMP_SYS(rt_sigaction),  SCMP_SYS(rt_sigprocmask),  SCMP_SYS(rt_sigreturn),  SCMP_SYS(sigaltstack),
    SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigsuspend),
};
// Facts about the process and the machine that scripts and the C library
// ask for (getmypid, getrusage, uname, random_bytes).
constexpr int kProcessInfo[] = {
    SCMP_SYS(getpid),    SCMP_SYS(getppid),   SCMP_SYS(gettid),    SCMP_SYS(getuid),      SCMP_SYS(geteuid),
    SCMP_SYS(getgid),    SCMP_SYS(getegid),   SCMP_SYS(getgroups), SCMP_SYS(getresuid),   SCMP_SYS(getresgid),
    SCMP_SYS(getpgrp),   SCMP_SYS(getpgid),   SCMP_SYS(getsid),    SCMP_SYS(uname),       SCMP_SYS(sysinfo),
    SCMP_SYS(getrusage), SCMP_SYS(getrlimit), SCMP_SYS(getrandom), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getcpu),
};
// The C library's thread bookkeeping (a single thread still uses it).
constexpr int kRuntime[] = {
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list),
    SCMP_SYS(rseq),  SCMP_SYS(set_tid_address), SCMP_SYS(restart_syscall),
};
// Ending.
constexpr int kExit[] = {SCMP_SYS(exit), SCMP_SYS(exit_group)};
#if defined(KX_SANITIZED_BUILD)
// Sanitizer builds only: their runtime tests whether memory may be read by
// writing it into a pipe of its own (the dynamic type checks and reports).
constexpr int kSanitizerRuntime[] = {SCMP_SYS(pipe2), SCMP_SYS(pipe)};
#endif

// Calls that the C library only tries before an older one: "not there"
// makes it fall back to the older call, which the filter judges.
constexpr int kMissing[] = {SCMP_SYS(clone3), SCMP_SYS(openat2)};

// Open flags that would write, create or truncate.
constexpr scmp_datum_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// Terminal and descriptor queries (isatty and friends); every other
// request, TIOCSTI among them, is refused.
constexpr unsigned long kIoctls[] = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX};

Error AddRule(scmp_filter_ctx f, uint32_t action, int sys, unsigned n, const scmp_arg_cmp* args = nullptr) {
  const int rc = seccomp_rule_add_array(f, action, sys, n, args);
  if (rc != 0) return Errorf("seccomp rule {}: {}", sys, std::strerror(-rc));
  return Error();
}

Error AllowAll(scmp_filter_ctx f, std::span<const int> calls) {
  for (int sys : calls) {
    if (Error err = AddRule(f, SCMP_ACT_ALLOW, sys, 0)) return err;
  }
  return Error();
}

Error BuildFilter(scmp_filter_ctx f) {
  const std::span<const int> groups[] = {
    kMemory,
    kReading,
    kWriting,
    kFileInfo,
    kDescriptors,
    kTime,
    kOwnSignals,
    kProcessInfo,
    kRuntime,
    kExit,
#if defined(KX_SANITIZED_BUILD)
    kSanitizerRuntime,
#endif
  };
  for (auto calls : groups) {
    if (Error err = AllowAll(f, calls)) return err;
  }
  for (int sys : kMissing) {
    if (Error err = AddRule(f, SCMP_ACT_ERRNO(ENOSYS), sys, 0)) return err;
  }
  // Files open for reading only.
  const scmp_arg_cmp open_flags = SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  const scmp_arg_cmp openat_flags = SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, 0);
  if (Error err = AddRule(f, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, &open_flags)) return err;
  if (Error err = AddRule(f, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, &openat_flags)) return err;
  for (unsigned long request : kIoctls) {
    const scmp_arg_cmp cmd = SCMP_A1(SCMP_CMP_EQ, request);
    if (Error err = AddRule(f, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &cmd)) return err;
  }
  // Signals to itself only (kill(0, ...) would reach the scanner's group).
  const scmp_arg_cmp self = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()));
  for (int sys : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill)}) {
    if (Error err = AddRule(f, SCMP_ACT_ALLOW, sys, 1, &self)) return err;
  }
  // The interpreter's allocator names its memory areas (memory maps show
  // them); no other process control.
  const scmp_arg_cmp name_memory = SCMP_A0(SCMP_CMP_EQ, PR_SET_VMA);
  if (Error err = AddRule(f, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, &name_memory)) return err;
  // Limits of this process may be read, not changed.
  const scmp_arg_cmp no_new_limit = SCMP_A2(SCMP_CMP_EQ, 0);
  const scmp_arg_cmp this_process = SCMP_A0(SCMP_CMP_EQ, 0);
  const scmp_arg_cmp read_own[] = {this_process, no_new_limit};
  if (Error err = AddRule(f, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, read_own)) return err;
  return Error();
}

}  // namespace

Error BindToParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return SysErr("prctl(PR_SET_PDEATHSIG)");
  // The parent may have died before the request took effect.
  if (::getppid() != parent) return Error::New("parent process has gone");
  return Error();
}

Error EnterEmptyWorkdir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/kxdeep_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return SysErr("mkdtemp");
  if (::chdir(dir.c_str()) != 0) {
    Error err = SysErr("chdir");
    ::rmdir(dir.c_str());
    return err;
  }
  if (::rmdir(dir.c_str()) != 0) return SysErr("rmdir");
  return Error();
}

Error ConfineProcess() {
  std::signal(SIGXFSZ, SIG_IGN);
  if (Error err = SetLimit(RLIMIT_FSIZE, 0, "setrlimit(FSIZE)")) return err;
  if (Error err = SetLimit(RLIMIT_CORE, 0, "setrlimit(CORE)")) return err;
  if (Error err = SetLimit(RLIMIT_CPU, kChildCpuSeconds, "setrlimit(CPU)")) return err;
#if !defined(__SANITIZE_ADDRESS__)
  // Not under the address sanitizer: its shadow memory alone is terabytes
  // of address space, so any bound would stop the child's next allocation.
  if (Error err = SetLimit(RLIMIT_AS, kChildAddressSpace, "setrlimit(AS)")) return err;
#endif
  // Binds only users other than root; the filter binds everyone.
  if (Error err = SetLimit(RLIMIT_NPROC, 0, "setrlimit(NPROC)")) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return SysErr("prctl(PR_SET_NO_NEW_PRIVS)");

  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (f == nullptr) return Error::New("seccomp_init failed");
  // Only this machine's native calls: i386 calls through int 0x80 and x32
  // calls could reach what the native rules refuse.
  Error err;
  if (int rc = seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0) {
    err = Errorf("seccomp bad-arch action: {}", std::strerror(-rc));
  }
  if (!err) err = BuildFilter(f);
  if (!err) {
    if (int rc = seccomp_load(f); rc != 0) err = Errorf("seccomp_load: {}", std::strerror(-rc));
  }
  seccomp_release(f);
  return err;
}

}  // namespace kx
