#include "cli/scan_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "cli/console.h"
#include "cli/exe_path.h"
#include "cli/i18n.h"
#include "cli/startup.h"
#include "engine/filters.h"
#include "util/paths.h"

namespace kx::cli {

Error CheckTarget(const std::string& target) {
  if (target.empty()) return Error::New("empty name");
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return Error::New(std::strerror(errno));
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) {
    flags |= O_DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    return Error::New("a symbolic link, not followed");
  } else if (!S_ISREG(st.st_mode)) {
    return Error::New("neither a folder nor a regular file");
  }
  const int fd = ::open(target.c_str(), flags);
  if (fd < 0) return Error::New(std::strerror(errno));
  ::close(fd);
  return Error();
}

bool TellTargetLeftOut(const std::string& target) {
  const RootLeftOut left_out = WhyRootIsLeftOut(target);
  switch (left_out.why) {
    case RootLeftOut::Why::kWalked: return false;
    case RootLeftOut::Why::kSystemFolder:
      LogWarn("[main:scan] target {}: under the system folder {}, not walked", target, left_out.folder);
      Red(T("[!] target %v is not scanned: %v is a system folder that kx never walks"), target, left_out.folder);
      return true;
    case RootLeftOut::Why::kPseudoFileSystem:
      LogWarn("[main:scan] target {}: on a kernel file system, not walked", target);
      Red(T("[!] target %v is not scanned: it is on a kernel file system that kx never walks"), target);
      return true;
  }
  return false;
}

std::vector<std::string> FilesOfTheScan(const std::string& report_path) {
  const StartupValues& app = App();
  const std::string& db = app.result_db_path;
  std::vector<std::string> files = {
      db,
      db + "-journal",
      db + "-wal",
      db + "-shm",
      app.config_path,
      report_path,
      // The updater keeps its check time there (see update_command.cc).
      JoinPath(app.exe_folder, "update/cktime"),
  };
  if (auto exe = Executable(); !exe.err) files.push_back(exe.value);
  return files;
}

}  // namespace kx::cli
