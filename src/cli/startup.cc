#include "cli/startup.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/catalogue.h"
#include "cli/commander.h"
#include "cli/exe_path.h"
#include "cli/i18n.h"
#include "kx/build_settings.h"

#ifndef KX_WEB_ADDRESS
#define KX_WEB_ADDRESS "https://kx.invalid"
#endif

namespace kx::cli {
namespace {

StartupValues& MutableApp() {
  static StartupValues values;
  return values;
}

std::unique_ptr<std::regex>& VersionPatternSlot() {
  static std::unique_ptr<std::regex> pattern;
  return pattern;
}

std::string Join(const std::string& a, const std::string& b) { return CleanPath(a + "/" + b); }

// initEnv: the cloud endpoints.
void InitEnv(StartupValues& app) {
  const char* domain = std::getenv("KX_CLOUD_DOMAIN");
  app.cloud_base_url = CloudBaseURL(domain != nullptr ? domain : "");
  app.version_url = VersionURL(app.cloud_base_url);
}

// initConst: the title text. T has no language yet, so it stays English.
void InitConst(StartupValues& app) { app.title = T("[*] %v - kx webshell scanner"); }

}  // namespace

const StartupValues& App() { return MutableApp(); }

const std::regex& VersionPattern() {
  auto& slot = VersionPatternSlot();
  if (!slot) slot = std::make_unique<std::regex>("\"version\":\\s*\\\"(.*)\\\"");
  return *slot;
}

std::string CloudBaseURL(std::string_view env_value) {
  if (!env_value.empty()) return std::string(env_value);
  return settings::kCloudBaseURL;
}

std::string VersionURL(std::string_view cloud_base_url) { return std::string(cloud_base_url) + "/v2/version"; }

std::string BuildTag(std::string_view short_name, std::string_view revision) {
  return fmt::format("{}#{}-{}.{}", short_name, "linux", "amd64", revision);
}

DataLayout MakeDataLayout(const std::string& exe_folder, const std::string& exe_path) {
  DataLayout layout;
  layout.data_folder = exe_folder;
  layout.conf_folder = exe_folder;
  const std::string parent = DirName(exe_folder);
  if (BaseName(parent) == "kxguard") {
    layout.kxguard = true;
    layout.data_folder = Join(parent, "data");
    layout.conf_folder = Join(parent, "conf");
  }
  layout.result_db_path = Join(layout.data_folder, "data.db");
  layout.config_path = Join(layout.conf_folder, BaseName(exe_path) + ".yml");
  return layout;
}

LogLevel LevelFromText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "error") return LogLevel::kError;
  return LogLevel::kWarn;
}

void StartProfile() {}

int RunStartup(bool deep_decode_child) {
  StartupValues& app = MutableApp();

  // 1. Catalogue set-up.
  VersionPattern();
  CreateMessageBundle();

  // 2. deepscan: registered first by RegisterCommands.

  // 3. Environment and paths.
  InitEnv(app);
  app.app_version = settings::kAppVersion;
  app.source_revision = settings::kSourceRevision;
  app.build_tag = BuildTag(app.short_name, app.source_revision);
  app.full_version = app.app_version + " " + app.build_tag;
  app.web_address = KX_WEB_ADDRESS;

  auto folder = ExecutableFolder();
  if (folder.err) {
    LogError("Executable: {}", folder.err);
    return kExitUsageError;
  }
  // The stored path the folder came from: its error was looked at there.
  auto exe = Executable();
  DataLayout layout = MakeDataLayout(folder.value, exe.value);
  app.exe_folder = folder.value;
  app.data_folder = layout.data_folder;
  app.conf_folder = layout.conf_folder;
  app.result_db_path = layout.result_db_path;
  app.config_path = layout.config_path;
  if (layout.kxguard) {
    // An existing folder is fine; any other failure shows when the
    // database is created.
    ::mkdir(app.data_folder.c_str(), 0755);
  }
  app.crash = CrashConfig{app.cloud_base_url, "", app.full_version, app.short_name};
  SetCrashConfig(app.crash);
  InitConst(app);

  // 4. Catalogue and language.
  auto catalogue = OpenCatalogue();
  if (catalogue.err) {
    LogError("{}", catalogue.err);
    return kExitFailure;
  }
  if (Error err = LoadMessageCatalogue(kCatalogueName, catalogue.value)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return kExitUsageError;
  }
  SwitchI18n(kDefaultLanguage);
  SwitchI18n(SysLocaleLanguage(/*allow_country_lookup=*/!deep_decode_child));
  return 0;
}

}  // namespace kx::cli
