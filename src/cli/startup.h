// Process start-up of the kx executable: the values every command reads
// (version identity, cloud endpoints, folders and file paths, crash-report
// settings, title text), the message catalogue and the language choice.
//
// RunStartup fills them once, on the main thread, before any command runs
// and before any other thread starts; afterwards they are only read (App()
// is then safe on every thread). Every process start runs it, deep-decode
// children included.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "cloud/crash_report.h"

namespace kx::cli {

// Settings handed to the crash reporter.
using CrashConfig = ::kx::CrashConfig;

struct StartupValues {
  std::string short_name = "kx";
  std::string app_version;      // the build's project version
  std::string source_revision;  // build setting KX_SOURCE_REVISION
  std::string build_tag;        // "kx#linux-amd64.<revision>"
  std::string full_version;     // app version, a blank, build tag
  std::string cloud_base_url;   // build setting, or KX_CLOUD_DOMAIN when set and not empty
  std::string version_url;      // cloud base URL + "/v2/version"
  std::string exe_folder;
  std::string data_folder;
  std::string conf_folder;
  std::string result_db_path;  // data folder + "data.db"
  std::string config_path;     // conf folder + executable's file name + ".yml"
  CrashConfig crash;
  std::string title;        // "[*] %v - kx webshell scanner", always English
  std::string web_address;  // the product's public web address (a build setting)
};

// The start-up values (empty before RunStartup).
const StartupValues& App();

// Pattern of the version service's answer: "version": "<capture>".
const std::regex& VersionPattern();

// Runs the start-up stages in order:
//  1. version pattern; message bundle with English as default;
//  2. (the "deepscan" subcommand: registered first by RegisterCommands);
//  3. cloud URLs from the environment (initEnv), build tag and full version,
//     executable folder (status 2 with "Executable: <error>" when unknown),
//     "kxguard" layout, configuration path, crash settings, title (initConst);
//  4. catalogue "zh-CN.yaml" (status 1 when it cannot be opened, 2 when it
//     cannot be parsed), English, then the language of SysLocaleLanguage.
// `deep_decode_child`: the process serves as deep-decode child, which skips
// the country lookup of the language choice.
// Returns 0 when start-up is complete, else the exit status to end with.
int RunStartup(bool deep_decode_child);

// Stage helpers, exposed for tests.
// The cloud base URL: `env_value` when not empty, else the built-in one.
std::string CloudBaseURL(std::string_view env_value);
// The version service's URL: `cloud_base_url` followed directly by
// "/v2/version" (a base ending in "/" gives two slashes).
std::string VersionURL(std::string_view cloud_base_url);
// "%s#%s-%s.%s" with short name, "linux", "amd64" and the revision.
std::string BuildTag(std::string_view short_name, std::string_view revision);

struct DataLayout {
  std::string data_folder;
  std::string conf_folder;
  std::string result_db_path;
  std::string config_path;
  bool kxguard = false;  // the "kxguard" layout applies (data folder to create)
};
// Folders and paths for an executable at `exe_path` in `exe_folder`.
DataLayout MakeDataLayout(const std::string& exe_folder, const std::string& exe_path);

// Diagnostic level from the "level" option: debug, info, error (any letter
// case); anything else is warn.
LogLevel LevelFromText(std::string_view text);

// Profiling hook called once logging is set up; does nothing.
void StartProfile();

}  // namespace kx::cli
