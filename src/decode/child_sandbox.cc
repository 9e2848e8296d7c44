#include "decode/child_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kx {
namespace {

Error SysErr(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Error SetLimit(int resource, rlim_t value, const char* what) {
  rlimit lim{value, value};
  if (::setrlimit(resource, &lim) != 0) return SysErr(what);
  return Error();
}

// Calls refused outright.
constexpr int kRefused[] = {
    // new processes and programs
    SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(execve), SCMP_SYS(execveat),
    // the network and other processes
    SCMP_SYS(socket), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
    SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd),
    // changing files
    SCMP_SYS(creat), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat),
    SCMP_SYS(renameat2), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(link),
    SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(chmod), SCMP_SYS(fchmod),
    SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat),
    SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(utime), SCMP_SYS(utimes),
    SCMP_SYS(utimensat), SCMP_SYS(futimesat), SCMP_SYS(mknod), SCMP_SYS(mknodat), SCMP_SYS(setxattr),
    SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr),
    SCMP_SYS(fremovexattr), SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at),
    // the process's own confinement and the kernel
    SCMP_SYS(setrlimit), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot),
    SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(bpf), SCMP_SYS(perf_event_open),
    SCMP_SYS(io_uring_setup), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key),
};

// Calls that the C library only tries before an older one: "not there"
// makes it fall back to the older call, which the filter judges.
constexpr int kMissing[] = {SCMP_SYS(clone3), SCMP_SYS(openat2)};

constexpr unsigned kWriteFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};

Error BuildFilter(scmp_filter_ctx f) {
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  for (int sys : kRefused) {
    if (int rc = seccomp_rule_add(f, deny, sys, 0); rc != 0) return Errorf("seccomp rule {}: {}", sys, rc);
  }
  for (int sys : kMissing) {
    if (int rc = seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), sys, 0); rc != 0) {
      return Errorf("seccomp rule {}: {}", sys, rc);
    }
  }
  // Files open for reading only.
  for (unsigned flag : kWriteFlags) {
    int rc = seccomp_rule_add(f, deny, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag));
    if (rc == 0) rc = seccomp_rule_add(f, deny, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag));
    if (rc != 0) return Errorf("seccomp open rule: {}", rc);
  }
  // Signals only to itself (kill(0, ...) would reach the scanner's group).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int sys : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill)}) {
    if (int rc = seccomp_rule_add(f, deny, sys, 1, SCMP_A0(SCMP_CMP_NE, self)); rc != 0) {
      return Errorf("seccomp signal rule: {}", rc);
    }
  }
  // Limits may be read, not changed.
  if (int rc = seccomp_rule_add(f, deny, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_NE, 0)); rc != 0) {
    return Errorf("seccomp prlimit rule: {}", rc);
  }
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

  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
  if (f == nullptr) return Error::New("seccomp_init failed");
  Error err = BuildFilter(f);
  if (!err) {
    if (int rc = seccomp_load(f); rc != 0) err = Errorf("seccomp_load: {}", std::strerror(-rc));
  }
  seccomp_release(f);
  return err;
}

}  // namespace kx
