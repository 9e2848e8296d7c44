// The subcommand "version": application, build and rule versions, the device
// identifier and the newest published version.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "cli/commander.h"

namespace kx::cli {

class VersionCmd : public Subcommand {
 public:
  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "version"; }
  // Option "rule": a rule container file to show instead of the embedded one.
  void SetFlags(FlagSet& flags) override;
  std::string Synopsis() const override;
  std::string Usage() const override;

  std::string externalRule;
  std::string ruleVersion;
  std::unique_ptr<std::istream> ruleReader;  // the rule container being read
};

}  // namespace kx::cli
