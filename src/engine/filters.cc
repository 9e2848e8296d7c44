#include "engine/filters.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <string_view>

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

// The system folder named by "/<system folder>/" at the start of the path;
// empty when there is none.
std::string_view LeadingSystemFolder(std::string_view path) {
  if (path.empty() || path[0] != '/') return {};
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return {};
  std::string_view name = path.substr(1, slash - 1);
  for (std::string_view f : kSystemFolders) {
    if (name == f) return path.substr(0, slash);
  }
  return {};
}

// Pseudo file systems: files there describe the kernel rather than hold
// content, and reading one may block forever or never end.
constexpr unsigned long kPseudoMagics[] = {
    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,
    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,
    TRACEFS_MAGIC,
    SECURITYFS_MAGIC,
    SELINUX_MAGIC,
    SMACK_MAGIC,
    PSTOREFS_MAGIC,
    EFIVARFS_MAGIC,
    BPF_FS_MAGIC,
    DEVPTS_SUPER_MAGIC,
    BINFMTFS_MAGIC,
    NSFS_MAGIC,
    RDTGROUP_SUPER_MAGIC,
    0x62656570UL /* configfs */,
    0x65735543UL /* fusectl */,
    0x19800202UL /* mqueue */,
    USBDEVICE_SUPER_MAGIC,
};

}  // namespace

void MustBuild(ScanOption& opt) {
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
    opt.skipExt = [include = opt.includeMap](const std::string& ext) { return include.count(LowerAscii(ext)) == 0; };
  } else if (!opt.ExcludeExts.empty()) {
    opt.skipExt = [exclude = opt.excludeMap](const std::string& ext) { return exclude.count(LowerAscii(ext)) != 0; };
  } else {
    opt.skipExt = [](const std::string&) { return false; };
  }
}

bool SkipByExt(const ScanOption& opt, const std::string& ext) { return opt.skipExt ? opt.skipExt(ext) : false; }

bool SkipDirByName(const std::string& path) {
  if (LeadingSystemFolder(path).empty()) return false;
  return path.rfind("/dev/shm", 0) != 0;
}

std::string FileExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < start) return {};
  return LowerAscii(path.substr(dot));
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

RootLeftOut WhyRootIsLeftOut(const std::string& root) {
  if (SkipDirByName(root)) return {RootLeftOut::Why::kSystemFolder, std::string(LeadingSystemFolder(root))};
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsPseudoFileSystem(root)) {
    return {RootLeftOut::Why::kPseudoFileSystem, {}};
  }
  return {};
}

}  // namespace kx
