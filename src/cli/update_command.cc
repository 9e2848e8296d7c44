#include "cli/update_command.h"

#include <cstdio>

#include "cli/i18n.h"

namespace kx::cli {

std::string UpdateCmd::Synopsis() const { return T("update this app"); }

std::string UpdateCmd::Usage() const { return T("update :\n  update this app\n"); }

int UpdateCmd::Execute(const Context&, FlagSet&) {
  // The self-updater is wired in by a later change of this command.
  std::fprintf(stderr, "%s: not available in this build\n", Name().c_str());
  return kExitFailure;
}

}  // namespace kx::cli
