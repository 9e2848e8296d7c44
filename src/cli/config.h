// The scan command's YAML configuration file.
//
// Of its keys only "exclude" and "include" take effect: they become the
// extension filters of a scan. The file lies at the configuration path of
// start-up (beside the executable, named after it with ".yml"; or in the
// "conf" folder of the "kxguard" layout). When it is missing, a default
// with 16 excluded extensions is used and written.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kx::cli {

struct CustomRule {
  std::string Description;      // YAML "description"
  std::vector<std::string> LR;  // YAML "lr"
};

struct Config {
  std::string ExtRule;                  // "rule", written when not empty; unused
  std::string OutDir;                   // "output_dir", written when not empty; unused
  std::string CacheDB;                  // "cache", written when not empty; unused
  std::vector<std::string> ExcludeExt;  // "exclude": extensions not scanned
  std::vector<std::string> IncludeExt;  // "include": when not empty, the only ones scanned
  CustomRule Rule;                      // "custome_rule", written when not all empty; unused
};

// Result of reading the file, so that callers can tell a missing file.
struct ConfigLoadError {
  Error err;
  // The file (or its folder) does not exist.
  bool not_exist = false;
  // A symbolic link stands in the file's place; it is not followed.
  bool is_link = false;
};

// Reads the whole file at `path` and decodes it into `cfg`. An empty path
// stands for the program's own file name (last element of `argv0`) plus
// ".yml" in the working folder. Only a regular file is read: the file is
// opened without blocking, so a FIFO or device put there is refused at once
// instead of hanging start-up, and a symbolic link in its place is refused
// (`is_link`) rather than followed. A read failure is returned as the system
// reports it; otherwise the decoder's error. Decoding is lenient: unknown
// keys are ignored, and a key whose value has the wrong shape leaves that
// field as it was (and makes the error) while the others are filled. An
// empty file fills nothing and is no error.
ConfigLoadError LoadConfigFile(Config& cfg, const std::string& path, const std::string& argv0 = "");

// Writes `cfg` as YAML (keys in field order, the "when not empty" keys left
// out when empty) to `path`, creating it with mode 0644 (less the umask) or
// replacing the content of an existing file; a symbolic link there is not
// followed but fails. The empty path as for LoadConfigFile.
Error SaveConfigFile(const Config& cfg, const std::string& path, const std::string& argv0 = "");
// The same, but only as a new file: whatever stands at `path` already, a
// file or a link (dangling or not), makes it fail and stays as it is, so
// that nothing placed there between a look and the write can redirect it.
Error CreateConfigFile(const Config& cfg, const std::string& path);

// Decodes the YAML `text` into `cfg`, as LoadConfigFile does with the file's
// content.
Error DecodeConfig(const std::string& text, Config& cfg);

// The YAML text SaveConfigFile writes.
std::string EncodeConfig(const Config& cfg);

// Fills the default "exclude" list; the other fields are left alone.
void MakeDefaultCfg(Config& cfg);

// Fills `cfg` for a scan from the file at `path`:
//  - file missing: defaults, info line "config not exist, make default :"
//    with the values, the file created (CreateConfigFile); returns the
//    write's error;
//  - a symbolic link in the file's place: not followed, an error line, the
//    defaults; returns the error;
//  - any other failure: error line "config format error" (translated);
//    `cfg` keeps what was decoded, no defaults; returns the error;
//  - otherwise no error.
// A scan goes on in every case.
Error LoadConf(Config& cfg, const std::string& path);
// The same with the configuration path of start-up.
Error LoadConf(Config& cfg);

}  // namespace kx::cli
