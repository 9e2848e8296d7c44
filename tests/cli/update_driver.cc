// Runs the "update" subcommand as kx would, but against a test's update
// server and target: update_driver <target> <server base URL> <CA file>
// [<public key PEM file>]. The version service comes from KX_CLOUD_DOMAIN,
// as for kx. Exits with the command's status.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "cli/commander.h"
#include "cli/exe_path.h"
#include "cli/flags.h"
#include "cli/startup.h"
#include "cli/update_command.h"

int main(int argc, char** argv) {
  using namespace kx::cli;
  if (argc < 4) {
    std::fprintf(stderr, "usage: update_driver <target> <base URL> <CA file> [<key PEM file>]\n");
    return 2;
  }
  InitExecutable(argv[0]);
  FlagSet top("update_driver");
  Commander commander("update_driver", &top);
  if (int status = RunStartup(commander, false); status != 0) return status;

  UpdateSource source;
  source.target = argv[1];
  source.base_url = argv[2];
  source.ca_file = argv[3];
  source.public_key_pem.clear();
  if (argc > 4) {
    std::ifstream in(argv[4]);
    std::ostringstream pem;
    pem << in.rdbuf();
    source.public_key_pem = pem.str();
  }
  UpdateCmd cmd(source);
  FlagSet flags("update");
  return cmd.Execute(kx::Context::Background(), flags);
}
