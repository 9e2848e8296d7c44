/*
 * Prints the application version, then loads a rule container: the file named by the rule option,
 * or else the embedded one. It decrypts the container and builds a scanner from it, only to read
 * the rule version. It then prints the device identifier and asks the version service for the
 * latest release. Any failure on this path prints in red and returns kExitFailure.
 */
#include "cli/version_command.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "cli/console.h"
#include "cli/i18n.h"
#include "cli/rule_source.h"
#include "cli/service_address.h"
#include "cli/startup.h"
#include "cli/version_check.h"
#include "cloud/device_id.h"
#include "engine/nscanner.h"
#include "rules/container.h"

namespace kx::cli {

void VersionCmd::SetFlags(FlagSet& flags) { flags.String("rule", &externalRule, "", "set external rule"); }

std::string VersionCmd::Synopsis() const { return T("show app and rule version"); }

std::string VersionCmd::Usage() const { return T("version [-option] :\n        show app and rule version\n"); }

int VersionCmd::Execute(const Context&, FlagSet&) {
  const StartupValues& app = App();
  Green(app.title, app.short_name);
  Green(T("[*] current application version %v %v"), app.app_version, app.build_tag);

  if (!externalRule.empty()) {
    auto file = std::make_unique<std::ifstream>(externalRule, std::ios::binary);
    // A file that cannot be opened ends the command before any decryption.
    if (!*file) {
      Red(T("[!] open external rule<%v> error"), externalRule);
      return kExitFailure;
    }
    ruleReader = std::move(file);
  } else {
    ruleReader = OpenInternalRule();
    if (!ruleReader) return kExitFailure;
  }

  auto compiled = RuleDecrypt(*ruleReader);
  // The reader is released once the container is decrypted, so the file is not held open while the
  // scanner is built.
  ruleReader.reset();
  if (compiled.err) {
    Red(T("[!] LoadRule, err=%v"), compiled.err);
    return kExitFailure;
  }
  std::istringstream rules(std::move(compiled.value));
  // A scanner is built from the decrypted rules so that the rule version it reads can be shown.
  auto scanner = NewScanner(rules, nullptr);
  if (scanner.err) {
    Red(T("[!] not offical rule, err=%v"), scanner.err);
    return kExitFailure;
  }
  // NewScanner refuses rules whose version cannot be read.
  ruleVersion = scanner.value->RuleVersion().ValueOr("");
  Green(T("[*] current database version %v"), ruleVersion);

  Green(T("[*] mid %v "), GetDeviceMID());

  // A plain address is refused by the query itself, as an unreachable one.
  CheckServiceAddress(app.version_url);
  auto latest = CheckNewVersion();
  // A failed query fails the whole command, even though the local versions were already printed.
  if (latest.err) {
    Red(T("[!] fetch lastest application version failed, check your network"));
    White(T("\t more details see %v"), app.web_address);
    return kExitFailure;
  }
  // When IsNewerVersion is false, nothing about the latest version is printed.
  if (IsNewerVersion(latest.value, app.app_version)) {
    Green(T("[*] lastest application version %v"), latest.value);
  }
  PrintPlain("\n");
  return kExitSuccess;
}

}  // namespace kx::cli
