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

std::string Describe(const Config& cfg) {
  return "{" + cfg.ExtRule + " " + cfg.OutDir + " " + cfg.CacheDB + " " + ToText(cfg.ExcludeExt) + " " +
         ToText(cfg.IncludeExt) + " {" + cfg.Rule.Description + " " + ToText(cfg.Rule.LR) + "}}";
}

}  // namespace

ConfigLoadError LoadConfigFile(Config& cfg, const std::string& path, const std::string& argv0) {
  const std::string file = ResolvePath(path, argv0);
  // Without blocking, and only a regular file: a FIFO in its place would
  // otherwise hang start-up before anything is printed.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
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
  const std::string file = ResolvePath(path, argv0);
  const std::string text = EncodeConfig(cfg);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", file, std::strerror(errno));
  if (!WriteAll(fd, text)) {
    int e = errno;
    ::close(fd);
    return Errorf("write {}: {}", file, std::strerror(e));
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", file, std::strerror(errno));
  return {};
}

Error LoadConf(Config& cfg, const std::string& path) {
  ConfigLoadError loaded = LoadConfigFile(cfg, path);
  if (loaded.err.ok()) return {};
  if (loaded.not_exist) {
    MakeDefaultCfg(cfg);
    LogInfo("config not exist, make default :{}", Describe(cfg));
    return SaveConfigFile(cfg, path);
  }
  LogError("{}", T("config format error"));
  return loaded.err;
}

Error LoadConf(Config& cfg) { return LoadConf(cfg, App().config_path); }

}  // namespace kx::cli
