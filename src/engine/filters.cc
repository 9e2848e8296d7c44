#include "engine/filters.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/paths.h"

namespace kx {

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Top-level folders that are never scan targets.
constexpr std::array<std::string_view, 11> kSystemFolders = {
    "cgroup", "dev", "misc", "net", "proc", "sbin", "lost+found", "lib", "media", "sys", "selinux",
};

// "/<system folder>/" at the start of the path.
bool BeginsWithSystemFolder(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return false;
  std::string_view name = path.substr(1, slash - 1);
  for (std::string_view f : kSystemFolders) {
    if (name == f) return true;
  }
  return false;
}

// Pseudo file systems: files there describe the kernel rather than hold
// content, and reading one may block forever or never end.
constexpr unsigned long kPseudoMagics[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,         CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,      TRACEFS_MAGIC,       SECURITYFS_MAGIC,   SELINUX_MAGIC,
    SMACK_MAGIC,        PSTOREFS_MAGIC,      EFIVARFS_MAGIC,     BPF_FS_MAGIC,
    DEVPTS_SUPER_MAGIC, BINFMTFS_MAGIC,      NSFS_MAGIC,         RDTGROUP_SUPER_MAGIC,
    0x62656570UL /* configfs */, 0x65735543UL /* fusectl */, 0x19800202UL /* mqueue */,
    USBDEVICE_SUPER_MAGIC,
};

}  // namespace

void mustBuild(ScanOption& opt) {
  opt.excludeMap.clear();
  opt.includeMap.clear();
  for (std::string& e : opt.ExcludeExts) {
    e = LowerAscii(e);
    opt.excludeMap.insert(e);
  }
  for (std::string& e : opt.IncludeExts) {
    e = LowerAscii(e);
    opt.includeMap.insert(e);
  }

  if (!opt.IncludeExts.empty()) {
    opt.skipExt = [include = opt.includeMap](const std::string& ext) {
      return include.count(LowerAscii(ext)) == 0;
    };
  } else if (!opt.ExcludeExts.empty()) {
    opt.skipExt = [exclude = opt.excludeMap](const std::string& ext) {
      return exclude.count(LowerAscii(ext)) != 0;
    };
  } else {
    opt.skipExt = [](const std::string&) { return false; };
  }
}

bool SkipByExit(const ScanOption& opt, const std::string& ext) {
  return opt.skipExt ? opt.skipExt(ext) : false;
}

bool SkipDirByName(const std::string& path) {
  if (!BeginsWithSystemFolder(path)) return false;
  return path.rfind("/dev/shm", 0) != 0;
}

std::string FileExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < start) return {};
  return LowerAscii(path.substr(dot));
}

Result<std::string> OwnExecutableFolder() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    int e = errno;
    return {{}, Errorf("readlink /proc/self/exe: {}", std::strerror(e))};
  }
  if (static_cast<size_t>(n) >= buf.size()) return {{}, Error::New("readlink /proc/self/exe: path too long")};
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an executable replaced since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  size_t slash = buf.find_last_of('/');
  if (slash == std::string::npos) return {{}, Errorf("executable path {} has no folder", buf)};
  return {slash == 0 ? std::string("/") : buf.substr(0, slash), {}};
}

bool IsInOwnFolder(const std::string& abs_path, const std::string& own_folder) {
  if (own_folder.empty()) return false;
  if (CleanPath(own_folder) == "/") return false;
  return IsPathWithin(abs_path, own_folder);
}

namespace {

bool IsPseudoMagic(const struct statfs& fs) {
  const auto type = static_cast<unsigned long>(fs.f_type);
  for (unsigned long magic : kPseudoMagics) {
    if (type == magic) return true;
  }
  return false;
}

}  // namespace

bool IsPseudoFileSystem(const std::string& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 && IsPseudoMagic(fs);
}

bool IsPseudoFileSystem(int dirfd) {
  struct statfs fs;
  return ::fstatfs(dirfd, &fs) == 0 && IsPseudoMagic(fs);
}

}  // namespace kx
