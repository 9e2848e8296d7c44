// The two filters of a scan run and the folder tests of its walker.
//
//  - Root filter: SkipDirByName drops target roots that are system folders
//    before anything is counted; RootLeftOut says why a root is not walked,
//    for the front end to tell the operator.
//  - Extension filter: MustBuild derives ScanOption::skipExt from the run's
//    inclusion and exclusion lists; the walker asks SkipByExt per file.
//  - IsPseudoFileSystem tells the walker not to descend into /proc, /sys and
//    their kind, whatever path leads there.
#pragma once

#include <string>

#include "model/records.h"

namespace kx {

// Lower-cases both extension lists of `opt` in place and fills excludeMap,
// includeMap and skipExt. A non-empty inclusion list wins: only extensions in
// it are scanned and the exclusion list is ignored; else extensions in the
// exclusion list are skipped; with both empty nothing is skipped. skipExt
// keeps its own copy of the sets, so it stays valid when `opt` is copied.
void MustBuild(ScanOption& opt);

// skipExt of `opt` applied to an extension (".php", "" for none); false when
// MustBuild has not been called.
bool SkipByExt(const ScanOption& opt, const std::string& ext);

// True when the root, taken exactly as given (not made absolute, cleaned or
// resolved), begins with "/<name>/" for a name of the system-folder table
// (cgroup, dev, misc, net, proc, sbin, lost+found, lib, media, sys, selinux;
// case-sensitive) and does not begin with "/dev/shm". "/proc" without the
// trailing slash is not skipped.
bool SkipDirByName(const std::string& path);

// The extension of a path as the filters compare it: from the last dot of the
// last path element to its end, lower-cased (ASCII); empty when that element
// has no dot.
std::string FileExtension(const std::string& path);

// True when `dir` is on a pseudo file system whose files are not real
// content and may block or be unbounded when read (proc, sysfs, cgroup,
// debugfs, tracefs, securityfs, ...). False for ordinary and tmpfs folders
// (so /dev/shm and /tmp are walked) and when the status cannot be read.
bool IsPseudoFileSystem(const std::string& dir);
// The same for an open folder.
bool IsPseudoFileSystem(int dirfd);

// Why a scan leaves a target root out although it exists.
struct RootLeftOut {
  enum class Why { kWalked, kSystemFolder, kPseudoFileSystem };
  Why why = Why::kWalked;
  std::string folder;  // kSystemFolder: the system folder, such as "/media"
};

// kSystemFolder when SkipDirByName drops the root; kPseudoFileSystem when it
// is a folder on a pseudo file system, which the walk does not enter; else
// kWalked.
RootLeftOut WhyRootIsLeftOut(const std::string& root);

}  // namespace kx
