// The host's own address, as the device identifier uses it.
#pragma once

#include <string>

#include "base/error.h"

namespace kx {

// Resolves the host name (hosts file and DNS, any address family) and returns
// the first IPv4 address of the answer in dotted decimal, or the first
// address when there is no IPv4 one. Fails with the system's error when the
// host name cannot be read or resolved. May block on DNS; safe on any thread.
Result<std::string> GetHostIP();

}  // namespace kx
