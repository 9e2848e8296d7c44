// The subcommands "scan" and "deepscan": one scan of the target folders
// named on the command line. "deepscan" is "scan" with deep PHP decoding on.
#pragma once

#include <memory>
#include <string>

#include "cli/commander.h"

namespace kx::cli {

class ScanCmd : public Subcommand {
 public:
  explicit ScanCmd(bool deep_scan = false) : deep(deep_scan) {}

  // Runs the scan of flags.Args(); returns the exit status.
  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "scan"; }
  // Options "cache", "deep" and "output".
  void SetFlags(FlagSet& flags) override;
  std::string Synopsis() const override;
  std::string Usage() const override;

  bool deep = false;    // deep PHP decoding (option "deep")
  std::string outDir;   // folder of "result.csv" (option "output"); empty: the executable folder
  std::string cacheDB;  // option "cache"
};

// "deepscan": the same options, with "deep" on unless set to false.
class DeepscanCmd : public Subcommand {
 public:
  explicit DeepscanCmd(std::shared_ptr<ScanCmd> scan) : scan_(std::move(scan)) {}

  int Execute(const Context& ctx, FlagSet& flags) override;
  std::string Name() const override { return "deepscan"; }
  void SetFlags(FlagSet& flags) override;
  std::string Synopsis() const override;
  std::string Usage() const override;

  ScanCmd& scan() { return *scan_; }

 private:
  std::shared_ptr<ScanCmd> scan_;
};

}  // namespace kx::cli
