// The absolute path of the running executable, found once when the process
// starts and handed out afterwards. Files that live beside the executable
// (result database, configuration, updater files) are placed from it.
//
// The system's answer (/proc/self/exe) is preferred. When it cannot be read,
// an executable compressed with the UPX packer is recognised by its marker and
// its path taken from the environment variable named by three blanks, which
// the packer's loader sets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/paths.h"

namespace kx::cli {

// Finds and stores the executable path. Call once, first thing in main,
// before any other thread starts; `argv0` is the name the process was
// started with. Later calls do nothing.
void InitExecutable(const char* argv0);

// The stored (cleaned) path and the error met while finding it. On error the
// path is "." and must not be used. Before InitExecutable: an error.
Result<std::string> Executable();

// The folder of the stored path ("/" for a file in the root), or an empty
// text and the stored error.
Result<std::string> ExecutableFolder();

// --- building blocks, exposed for tests ---

// Name of the variable that a UPX loader sets to the executable's path.
inline constexpr const char kUpxPathVariable[] = "   ";

// How the path is found: `proc_link` is read as a symbolic link; when that
// fails, `argv0` is tested with IsElfUpxed and, when packed, `getenv` is
// asked for kUpxPathVariable. Returns the cleaned path or an error.
Result<std::string> FindExecutable(const std::string& proc_link, const std::string& argv0,
                                   const std::function<const char*(const char*)>& getenv);

// True when the file at `path` is an ELF file whose 8 bytes right after the
// program header table end in "UPX!". Fails on open/read errors, with
// "Bad magic number at [a b c d]\n" for a file that does not start with the
// ELF magic, and with the ELF reader's error otherwise.
Result<bool> IsElfUpxed(const std::string& path);

}  // namespace kx::cli
