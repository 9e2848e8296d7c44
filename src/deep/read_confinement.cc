#include "deep/read_confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kx {
namespace {

// Rights of later Landlock versions, for headers that predate them.
constexpr uint64_t kFsTruncate = 1ull << 14;            // version 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;            // version 5
constexpr uint64_t kFsFirstVersion = (1ull << 13) - 1;  // execute .. make-symlink
constexpr uint64_t kFsRefer = 1ull << 13;               // version 2

constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;

// Read-only system data the interpreter opens itself while scripts run,
// outside anything a script names: the time zone database (date functions
// of this PHP build read the system's).
constexpr const char* kInterpreterData[] = {"/usr/share/zoneinfo"};

// The ruleset attribute of the first version: later kernels accept it.
struct RulesetAttr {
  uint64_t handled_access_fs;
};

int LandlockVersion() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

// Every file right the kernel knows: what the ruleset handles is refused
// unless a rule grants it.
uint64_t HandledRights(int version) {
  uint64_t rights = kFsFirstVersion;
  if (version >= 2) rights |= kFsRefer;
  if (version >= 3) rights |= kFsTruncate;
  if (version >= 5) rights |= kFsIoctlDev;
  return rights;
}

Error SysErr(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Grants reading beneath `path` (a folder), or reading `path` (a file).
Error AllowReading(int ruleset, const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  // A root gone since it was resolved holds nothing to grant.
  if (fd < 0) return Error();
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = SysErr("stat readable root");
  } else {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(st.st_mode) ? (kReadFile | kReadDir) : kReadFile;
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      err = SysErr("landlock_add_rule");
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

std::vector<std::string> ReadableRoots(const std::vector<std::string>& targets) {
  std::vector<std::string> roots;
  for (const std::string& t : targets) {
    if (t.empty() || t[0] != '/') continue;
    char* real = ::realpath(t.c_str(), nullptr);
    if (real == nullptr) continue;
    std::string r(real);
    std::free(real);
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(std::move(r));
  }
  return roots;
}

std::string OpenBasedirFor(const std::vector<std::string>& roots) {
  std::string out;
  for (const std::string& r : roots) {
    if (r.empty() || r.find(':') != std::string::npos) continue;
    if (!out.empty()) out += ':';
    out += r;
    if (r.back() != '/') out += '/';
  }
  // The device is no folder, so nothing lies beneath it, and it reads empty.
  return out.empty() ? "/dev/null" : out;
}

bool LandlockAvailable() { return LandlockVersion() > 0; }

Error RestrictReadsTo(const std::vector<std::string>& roots, bool* enforced) {
  if (enforced != nullptr) *enforced = false;
  const int version = LandlockVersion();
  if (version == 0) return Error();

  RulesetAttr attr{HandledRights(version)};
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return SysErr("landlock_create_ruleset");
  const int fd = static_cast<int>(ruleset);
  Error err;
  for (const std::string& r : roots) {
    if (err) break;
    err = AllowReading(fd, r);
  }
  for (const char* data : kInterpreterData) {
    if (err) break;
    if (::access(data, F_OK) == 0) err = AllowReading(fd, data);
  }
  // Required for an unprivileged process, and wanted for every other.
  if (!err && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) err = SysErr("prctl(PR_SET_NO_NEW_PRIVS)");
  if (!err && ::syscall(SYS_landlock_restrict_self, fd, 0) != 0) err = SysErr("landlock_restrict_self");
  ::close(fd);
  if (!err && enforced != nullptr) *enforced = true;
  return err;
}

}  // namespace kx
