// The device identifier: the name under which this machine talks to the
// cloud verdict service (the "mid" of every call), the crash document's
// client identifier and the last line of `kx version`.
//
// It is the MD5 (32 lower-case hex characters) of, in this order and without
// separators: the hardware addresses of the network interfaces sorted by name
// (names containing "lo", "docker" or "veth" skipped; each address as
// lower-case hex pairs joined by colons), the first processor's family, the
// host name and the host address. Anything that cannot be read counts as
// empty text, so an identifier is always produced.
#pragma once

#include <mutex>
#include <string>

#include "cloud/host_info.h"

namespace kx {

// The identifier of the machine `info` describes, computed now.
std::string ComputeDeviceMID(HostInfo& info);

// Computes the identifier once, on the first Get, and returns the stored text
// afterwards even when the machine changes. Safe on any thread: concurrent
// first callers wait for one computation. Not copyable.
class DeviceID {
 public:
  explicit DeviceID(HostInfo& info) : info_(info) {}
  DeviceID(const DeviceID&) = delete;
  DeviceID& operator=(const DeviceID&) = delete;

  const std::string& Get();

 private:
  HostInfo& info_;
  std::once_flag once_;
  std::string mid_;
};

// This process's identifier over the running machine, computed by the first
// caller (which may wait for DNS) and fixed for the life of the process.
// Safe on any thread.
const std::string& GetDeviceMID();

}  // namespace kx
