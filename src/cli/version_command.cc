#include "cli/version_command.h"

#include <cstdio>

#include "cli/i18n.h"

namespace kx::cli {

void VersionCmd::SetFlags(FlagSet& flags) {
  flags.String("rule", &externalRule, "", "set external rule");
}

std::string VersionCmd::Synopsis() const { return T("show app and rule version"); }

std::string VersionCmd::Usage() const {
  return T("version [-option] :\n        show app and rule version\n");
}

int VersionCmd::Execute(const Context&, FlagSet&) {
  // The version report is wired in by a later change of this command.
  std::fprintf(stderr, "%s: not available in this build\n", Name().c_str());
  return kExitFailure;
}

}  // namespace kx::cli
