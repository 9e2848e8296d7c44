// The two filters of a scan run and the folder tests of its walker.
//
//  - Root filter: SkipDirByName drops target roots that are system folders
//    before anything is counted; roots inside the program's own folder are
//    dropped with IsInOwnFolder.
//  - Extension filter: mustBuild derives ScanOption::skipExt from the run's
//    inclusion and exclusion lists; the walker asks SkipByExit per file.
//  - IsPseudoFileSystem tells the walker not to descend into /proc, /sys and
//    their kind, whatever path leads there.
#pragma once

#include <string>

#include "base/error.h"
#include "engine/records.h"

namespace kx {

// Lower-cases both extension lists of `opt` in place and fills excludeMap,
// includeMap and skipExt. A non-empty inclusion list wins: only extensions in
// it are scanned and the exclusion list is ignored; else extensions in the
// exclusion list are skipped; with both empty nothing is skipped. skipExt
// keeps its own copy of the sets, so it stays valid when `opt` is copied.
void mustBuild(ScanOption& opt);

// skipExt of `opt` applied to an extension (".php", "" for none); false when
// mustBuild has not been called.
bool SkipByExit(const ScanOption& opt, const std::string& ext);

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

// The folder holding the running executable, as the system reports it
// (/proc/self/exe, links resolved). Fails when the system cannot say.
Result<std::string> OwnExecutableFolder();

// True when the absolute path `abs_path` is `own_folder` or lies below it,
// compared element by element after a lexical clean. An empty own folder, or
// the root folder "/", drops nothing: a program installed at "/kx" must not
// exclude every target.
bool IsInOwnFolder(const std::string& abs_path, const std::string& own_folder);

// True when `dir` is on a pseudo file system whose files are not real
// content and may block or be unbounded when read (proc, sysfs, cgroup,
// debugfs, tracefs, securityfs, ...). False for ordinary and tmpfs folders
// (so /dev/shm and /tmp are walked) and when the status cannot be read.
bool IsPseudoFileSystem(const std::string& dir);
// The same for an open folder.
bool IsPseudoFileSystem(int dirfd);

}  // namespace kx
