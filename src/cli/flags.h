// Command-line options of one command level (the global options, or those
// of one subcommand).
//
// Syntax: "-name" or "--name"; a text option takes its value as "-name=v"
// or "-name v"; a boolean option is "-name" (true) or "-name=false" (also
// 1/0, t/f, true/false in any letter case). Parsing stops at the first
// argument that is not an option ("-" alone counts as a plain argument) and
// after "--", so every option must come before the first plain argument.
//
// Not copyable: options point into variables the caller owns, which must
// outlive the FlagSet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines an option; `*target` is set to `default_value` now and to the
  // parsed value later. A name defined twice replaces the first definition.
  void String(std::string name, std::string* target, std::string default_value, std::string help);
  void Bool(std::string name, bool* target, bool default_value, std::string help);

  // Parses `args` (without the program or command name). On success Args()
  // holds what follows the options. Errors:
  //  - ErrHelp() for -h/-help/--help when no such option is defined;
  //  - "flag provided but not defined: -x";
  //  - "flag needs an argument: -x";
  //  - "invalid boolean value \"v\" for -x: parse error";
  //  - "bad flag syntax: ---x".
  Error Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& name() const { return name_; }
  bool empty() const { return options_.empty(); }
  // True when the option was given on the command line.
  bool WasSet(std::string_view name) const;

  // One entry per option, sorted by name:
  //   "  -level string\n    \tset debug level (default \"warn\")\n"
  // (an option without help text and default gets its first line only).
  std::string Defaults() const;

  // The error returned for a help request, compared by identity.
  static const Error& ErrHelp();

 private:
  struct Option {
    std::string name;
    bool is_bool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string help;
    std::string default_text;
    bool set = false;
  };
  Option* Find(std::string_view name);

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace kx::cli
