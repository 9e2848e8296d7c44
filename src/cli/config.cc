#include "cli/config.h"
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "cli/console.h"
#include "cli/exe_path.h"
#include "cli/i18n.h"
#include "cli/startup.h"

namespace kx::cli {
namespace {

std::string ResolvePath(const std::string& path, const std::string& argv0) {
  if (!path.empty()) return path;
  return BaseName(argv0) + ".yml";
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes the YAML text of `cfg` into a file opened with `flags` (O_CREAT
// among them, mode 0644 less the umask).
Error WriteConfig(const Config& cfg, const std::string& file, int flags) {
  const std::string text = EncodeConfig(cfg);
  int fd = ::open(file.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", file, std::strerror(errno));
  if (!WriteAll(fd, text)) {
    int e = errno;
    ::close(fd);
    return Errorf("write {}: {}", file, std::strerror(e));
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", file, std::strerror(errno));
  return {};
}

void LogLinkRefused(const std::string& file) {
  LogError("config {} is a symbolic link, not followed: the defaults are used", file);
}

std::string Describe(const Config& cfg) {
  return "{" + cfg.ExtRule + " " + cfg.OutDir + " " + cfg.CacheDB + " " + ToText(cfg.ExcludeExt) + " " +
         ToText(cfg.IncludeExt) + " {" + cfg.Rule.Description + " " + ToText(cfg.Rule.LR) + "}}";
}

}  // namespace

ConfigLoadError LoadConfigFile(Config& cfg, const std::string& path, const std::string& argv0) {
  const std::string file = ResolvePath(path, argv0);
  // Without blocking, and only a regular file: a FIFO in its place would
  // otherwise hang start-up before anything is printed. Nor through a link:
  // the file lies beside a program that runs as root.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && IsSymlink(file)) return {Errorf("open {}: a symbolic link, not followed", file), false, true};
    return {Errorf("open {}: {}", file, std::strerror(e)), e == ENOENT};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Errorf("open {}: not a regular file", file), false};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {Errorf("read {}: {}", file, std::strerror(e)), false};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {DecodeConfig(text, cfg), false};
}

Error SaveConfigFile(const Config& cfg, const std::string& path, const std::string& argv0) {
  return WriteConfig(cfg, ResolvePath(path, argv0), O_CREAT | O_TRUNC);
}

Error CreateConfigFile(const Config& cfg, const std::string& path) {
  return WriteConfig(cfg, ResolvePath(path, ""), O_CREAT | O_EXCL);
}

Error LoadConf(Config& cfg, const std::string& path) {
  const std::string file = ResolvePath(path, "");
  ConfigLoadError loaded = LoadConfigFile(cfg, file);
  if (loaded.err.ok()) return {};
  if (loaded.not_exist) {
    MakeDefaultCfg(cfg);
    LogInfo("config not exist, make default :{}", Describe(cfg));
    Error created = CreateConfigFile(cfg, file);
    // A link put in the file's place since the look above is refused too.
    if (created && IsSymlink(file)) LogLinkRefused(file);
    return created;
  }
  if (loaded.is_link) {
    LogLinkRefused(file);
    MakeDefaultCfg(cfg);
    return loaded.err;
  }
  LogError("{}", T("config format error"));
  return loaded.err;
}

Error LoadConf(Config& cfg) { return LoadConf(cfg, App().config_path); }

}  // namespace kx::cli
