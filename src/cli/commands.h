// The subcommands of kx and where they are registered. To add a subcommand,
// implement Subcommand in its own file and register it in RegisterCommands.
#pragma once

#include "cli/commander.h"

namespace kx::cli {

// Registers "deepscan", "help", "scan", "update" and "version", in that order.
void RegisterCommands(Commander& commander);

}  // namespace kx::cli
