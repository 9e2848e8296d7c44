// The subcommands of kx and where they are registered. To add a subcommand,
// implement Subcommand in its own file and register it in RegisterCommands.
#pragma once

#include "cli/commander.h"

namespace kx::cli {

// Registers "help", "scan", "update" and "version" ("deepscan" is
// registered during start-up).
void RegisterCommands(Commander& commander);

}  // namespace kx::cli
