// The kx executable: start-up, global options, then either the deep-decode
// child role or one subcommand, whose exit status ends the process.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cli/commander.h"
#include "cli/commands.h"
#include "cli/exe_path.h"
#include "cli/flags.h"
#include "cli/startup.h"
#include "cli/tasks.h"
#include "cloud/crash_report.h"
#include "deep/child_entry.h"

int main(int argc, char** argv) {
  using namespace kx::cli;

  // The engine writes into pipes of child programs; a child that ends early
  // must show up as a write error, not end the scan.
  std::signal(SIGPIPE, SIG_IGN);

  // The executable's path is taken before anything else can change it.
  InitExecutable(argc > 0 ? argv[0] : nullptr);
  const std::string program = kx::BaseName(argc > 0 && argv[0] != nullptr ? argv[0] : "kx");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Global options. They are read before the start-up stages only to learn
  // the role (a deep-decode child skips the country lookup); a parse error
  // is reported after start-up, as any other usage error.
  std::string level;
  bool serve_stdin = false;
  FlagSet top(program);
  top.String("level", &level, "warn", "set debug level");
  top.Bool("stdin", &serve_stdin, false, "");
  const kx::Error parse_err = top.Parse(args);

  Commander commander(program, &top);
  if (int status = RunStartup(parse_err.ok() && serve_stdin); status != 0) return status;

  try {
    CrashScope crash("main");
    RegisterCommands(commander);
    if (parse_err) {
      if (parse_err == FlagSet::ErrHelp()) {
        std::fputs(commander.Listing().c_str(), stderr);
        return kExitSuccess;
      }
      std::fprintf(stderr, "%s\n%s", parse_err.Text().c_str(), commander.Listing().c_str());
      return kExitUsageError;
    }

    kx::SetLogLevel(LevelFromText(level));
    StartProfile();

    if (serve_stdin) {
      // What follows the switch are the scan's targets: all the child's
      // scripts may read.
      kx::RunDeepDecodeChild({.targets = top.Args()});
      return kExitSuccess;
    }
    return commander.Execute(kx::Context::Background(), top.Args());
  } catch (const std::exception& e) {
    // A fault that unwinds a command ends the process like a crash. Tasks
    // the command started were detached, never left joinable.
    kx::PostCrash("main", std::current_exception());
    std::fprintf(stderr, "%s\n", e.what());
    return kExitUsageError;
  } catch (...) {
    kx::PostCrash("main", std::current_exception());
    std::fprintf(stderr, "unknown exception\n");
    return kExitUsageError;
  }
}
