// Runs the "update" subcommand as kx would, but against a test's update
// server and target: update_driver <target> <server base URL> <CA file>.
// The version service comes from KX_CLOUD_DOMAIN, as for kx. Exits with the
// command's status.
#include <cstdio>

#include "base/context.h"
#include "cli/exe_path.h"
#include "cli/flags.h"
#include "cli/startup.h"
#include "cli/update_command.h"

int main(int argc, char** argv) {
  using namespace kx::cli;
  if (argc < 4) {
    std::fprintf(stderr, "usage: update_driver <target> <base URL> <CA file>\n");
    return 2;
  }
  InitExecutable(argv[0]);
  if (int status = RunStartup(false); status != 0) return status;

  UpdateSource source;
  source.target = argv[1];
  source.base_url = argv[2];
  source.ca_file = argv[3];
  UpdateCmd cmd(source);
  FlagSet flags("update");
  return cmd.Execute(kx::Context::Background(), flags);
}
