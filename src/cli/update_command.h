// The subcommand "update": replaces the running executable with the newest
// published build.
#pragma once

#include <string>

#include "cli/commander.h"

namespace kx::cli {

class UpdateCmd : public Subcommand {
 public:
  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "update"; }
  void SetFlags(FlagSet&) override {}
  std::string Synopsis() const override;
  std::string Usage() const override;
};

}  // namespace kx::cli
