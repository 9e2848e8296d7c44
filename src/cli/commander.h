// Subcommands and their dispatcher.
//
// A program registers Subcommand objects with a Commander; Execute takes the
// arguments left after the global options, picks the subcommand named by the
// first of them, gives it a fresh FlagSet, and runs it. Exit statuses: 0
// success, 1 failure, 2 usage error (no or unknown subcommand, options that
// cannot be parsed).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/flags.h"

namespace kx::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsageError = 2;

// One subcommand. Synopsis and Usage return texts already translated for the
// language chosen at start-up.
class Subcommand {
 public:
  virtual ~Subcommand() = default;
  // Runs the command with its parsed options; `flags.Args()` holds the plain
  // arguments that followed them. Returns the exit status.
  virtual int Execute(const Context& ctx, FlagSet& flags) = 0;
  virtual std::string Name() const = 0;
  // Defines the command's options on `flags`.
  virtual void SetFlags(FlagSet& flags) = 0;
  // One line for the command listing.
  virtual std::string Synopsis() const = 0;
  // Usage text shown by "help <name>", followed by the options.
  virtual std::string Usage() const = 0;
};

class Commander {
 public:
  // `program` names the program in usage texts; `top_flags` (may be null)
  // are the global options, listed in the usage text. Output of "help"
  // goes to `out`, usage errors to `err`.
  Commander(std::string program, const FlagSet* top_flags, std::FILE* out = stdout, std::FILE* err = stderr);
  Commander(const Commander&) = delete;
  Commander& operator=(const Commander&) = delete;

  // Adds a subcommand; the listing is sorted by name.
  void Register(std::shared_ptr<Subcommand> command);
  // Adds the built-in "help" command.
  void RegisterHelp();

  // Dispatches `args` (the arguments after the global options).
  int Execute(const Context& ctx, const std::vector<std::string>& args);

  // The usage listing: program line, subcommands with synopses, global
  // options.
  std::string Listing() const;
  // "help <name>" text: the command's usage and its options.
  std::string Explain(Subcommand& command) const;

  Subcommand* Find(const std::string& name) const;
  const std::string& program() const { return program_; }

 private:
  std::string program_;
  const FlagSet* top_flags_;
  std::FILE* out_;
  std::FILE* err_;
  std::vector<std::shared_ptr<Subcommand>> commands_;
};

}  // namespace kx::cli
