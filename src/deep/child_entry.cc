#include "deep/child_entry.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/log.h"
#include "deep/child_sandbox.h"
#include "deep/phpdeep_server.h"
#include "deep/read_confinement.h"
#include "util/paths.h"

extern char** environ;

namespace kx {
namespace {

// On start-ups in a second that is a multiple of this, the two executable
// files are also compared by content: a full read of both is too dear for
// every child, and a replaced file is caught soon enough.
constexpr std::time_t kSumSelector = 10;

// The file a process runs, as the kernel records it.
bool ExePath(pid_t pid, std::string* out) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

bool ProcessExists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// CRC-32 of the whole file; a read error ends the sum.
bool FileCrc(const std::string& path, unsigned long* crc) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  *crc = crc32(0L, Z_NULL, 0);
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) *crc = crc32(*crc, buf, static_cast<uInt>(n));
  std::fclose(f);
  return true;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return CleanPath(std::string(cwd) + "/" + path);
}

}  // namespace

int VerifyParentProcess(pid_t self, pid_t parent, bool compare_contents) {
  if (!ProcessExists(self)) return 1;
  std::string own;
  if (!ExePath(self, &own)) return 2;
  if (!ProcessExists(parent)) return 3;
  std::string theirs;
  if (!ExePath(parent, &theirs)) return 4;
  const std::string own_abs = Absolute(own);
  const std::string their_abs = Absolute(theirs);
  if (own_abs.empty()) return 5;
  if (their_abs.empty()) return 6;
  if (own_abs != their_abs) return 7;
  if (!compare_contents) return 0;
  // The files are read through the processes' own links: a path names no
  // file any more once the executable was replaced during a scan.
  unsigned long own_crc = 0;
  unsigned long their_crc = 0;
  if (!FileCrc("/proc/" + std::to_string(self) + "/exe", &own_crc)) return 8;
  if (!FileCrc("/proc/" + std::to_string(parent) + "/exe", &their_crc)) return 9;
  if (own_crc != their_crc) return 10;
  return 0;
}

void RunDeepDecodeChild(const DeepChildOptions& options) {
  const pid_t parent = ::getppid();
  // From here on the child dies with its parent.
  if (Error err = BindToParent(parent)) {
    LogError("[main] {}", err);
    return;
  }
  // Before any restriction: the check reads both processes' records.
  const bool compare_contents = std::time(nullptr) % kSumSelector == 0;
  if (int step = VerifyParentProcess(::getpid(), parent, compare_contents); step != 0) {
    LogError("[main] stdin verify error {}", step);
    return;
  }
  if (Error err = EnterEmptyWorkdir()) {
    LogError("[main] {}", err);
    return;
  }
  const std::vector<std::string> roots = ReadableRoots(options.targets);
  auto server = NewPhpDeepServer(OpenBasedirFor(roots));
  if (server.err) {
    LogError("{}", server.err);
    return;
  }
  // Start-up has read what it needs from the environment (the temporary
  // folder, the interpreter's allocator switch); scripts see none of it.
  static char* no_variables[] = {nullptr};
  environ = no_variables;
  auto fds = MoveFramesOffStdio();
  if (fds.err) {
    LogError("[main] {}", fds.err);
    return;
  }
  // Confined only now: starting the interpreter loads its extensions.
  if (options.landlock) {
    if (Error err = RestrictReadsTo(roots, nullptr)) {
      LogError("[main] {}", err);
      return;
    }
  }
  if (Error err = ConfineProcess()) {
    LogError("[main] {}", err);
    return;
  }
  server.value->Run(fds.value);
}

}  // namespace kx
