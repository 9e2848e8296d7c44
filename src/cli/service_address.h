// Remote services (cloud verdicts, version, updates) are used over HTTPS
// only: the device identifier, file data and the executable never cross the
// network in clear text. The HTTP clients of those services refuse any
// other address by themselves, before a connection is made; the commands
// use this to tell the operator why the service is not used.
#pragma once

#include <string>

namespace kx::cli {

// True when `url` is an HTTPS address. Otherwise prints in red that the
// address is not HTTPS and that nothing is sent to it in this run, and
// returns false: the run then goes on as when the service is unreachable.
bool CheckServiceAddress(const std::string& url);

}  // namespace kx::cli
