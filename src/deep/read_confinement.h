// What a deep-decode child may read: the scan's target folders and nothing
// else of the host. Two layers hold it there:
//  - the interpreter's open_basedir, which every file access of a script
//    goes through (including the script file itself and its includes);
//  - Landlock, where the kernel has it: the whole process may open files
//    for reading only beneath the targets (and the few system files the
//    interpreter itself reads while it runs), and may change no file.
// Targets come from the parent's command line, so they are attacker-shaped
// names: they are only ever resolved and opened, never parsed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kx {

// The readable roots: each of `targets` resolved to its real path (links
// followed), existing ones only, in order and without repeats. Relative
// names and names that cannot be resolved are dropped.
std::vector<std::string> ReadableRoots(const std::vector<std::string>& targets);

// The interpreter's open_basedir for `roots`: each root ending in a slash
// (the setting matches by byte prefix, so "/srv/www" alone would also admit
// "/srv/www2"), joined with ':'. A root whose name holds ':' cannot be
// written in the setting and is left out. With no root left, the result
// admits only /dev/null (an empty setting would admit everything).
std::string OpenBasedirFor(const std::vector<std::string>& roots);

// Whether the running kernel enforces Landlock file access rules.
bool LandlockAvailable();

// Limits the calling process, for the rest of its life, to reading files
// and listing folders beneath `roots` and the interpreter's own read-only
// data; it may create, change or remove no file anywhere. Files already
// open stay usable. Without Landlock in the kernel this does nothing and
// returns no error; `*enforced` tells which happened (may be null).
Error RestrictReadsTo(const std::vector<std::string>& roots, bool* enforced);

}  // namespace kx
