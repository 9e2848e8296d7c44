// The subcommand "update": replaces the running executable with the newest
// published build, when the version service names one newer than ours.
#pragma once

#include <string>

#include "cli/commander.h"

namespace kx::cli {

// Where updates come from and how they are checked. The defaults are the
// build's settings; tests point a command at their own server and target.
struct UpdateSource {
  UpdateSource();        // the build's settings
  std::string base_url;  // update server, https
  std::string ca_file;   // extra certificate authority; empty: the system's
  std::string target;    // executable to replace; empty: the running one
};

class UpdateCmd : public Subcommand {
 public:
  UpdateCmd() = default;
  explicit UpdateCmd(UpdateSource source) : source_(std::move(source)) {}

  // 0 when the newest version is installed or was already running, 1 on any
  // failure (the executable on disk is then the old one).
  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "update"; }
  void SetFlags(FlagSet&) override {}
  std::string Synopsis() const override;
  std::string Usage() const override;

 private:
  int ExecuteUpdate();

  UpdateSource source_;
};

}  // namespace kx::cli
