// What the device identifier reads about the machine, behind an interface so
// that tests can describe a machine of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx {

// One network interface: its name and hardware address (empty when it has
// none, e.g. a tunnel).
struct NetInterface {
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
};

// Host facts used to name the machine. Implementations must be safe to call
// from any thread; each call reads afresh.
class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The host's network interfaces in any order; an error when they cannot be
  // listed.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The family text of the first processor record; empty when there is none
  // or it cannot be read.
  virtual std::string CpuFamily() = 0;
  // The kernel's host name; empty when it cannot be read.
  virtual std::string HostName() = 0;
  // The host's own address (may block on DNS); an error when it cannot be
  // resolved.
  virtual Result<std::string> HostIP() = 0;
};

// The running machine: interfaces from getifaddrs, the processor family from
// /proc/cpuinfo, the host name from uname and the address from GetHostIP.
std::unique_ptr<HostInfo> NewSystemHostInfo();

// The "cpu family" value of the first processor record of a cpuinfo text
// (records end at a blank line); empty when the first record has none.
std::string CpuFamilyFromCpuinfo(const std::string& cpuinfo);

}  // namespace kx
