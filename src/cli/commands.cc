#include "cli/commands.h"

#include <memory>

#include "cli/scan_command.h"
#include "cli/update_command.h"
#include "cli/version_command.h"

namespace kx::cli {

void RegisterCommands(Commander& commander) {
  commander.Register(std::make_shared<DeepscanCmd>(std::make_shared<ScanCmd>(/*deep=*/true)));
  commander.RegisterHelp();
  commander.Register(std::make_shared<ScanCmd>());
  commander.Register(std::make_shared<UpdateCmd>());
  commander.Register(std::make_shared<VersionCmd>());
}

}  // namespace kx::cli
