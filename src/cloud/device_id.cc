/*
 * Computes the device identifier. ComputeDeviceMID concatenates the host facts and hashes them.
 * DeviceID caches the first result behind a once_flag. GetDeviceMID keeps one system HostInfo and
 * one DeviceID for the whole process.
 */
#include "cloud/device_id.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "util/md5.h"

namespace kx {

namespace {

// Loopback and container plumbing come and go with the software on the host,
// so they must not change the machine's name.
const std::regex& SkippedInterfaces() {
  // regex_search matches anywhere in the name, so any name containing one of the three texts is
  // skipped.
  static const std::regex re("lo|docker|veth");
  return re;
}

std::string HardwareAddrText(const std::vector<uint8_t>& addr) {
  std::string text;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}", addr[i]);
  }
  return text;
}

std::string AddressesPart(HostInfo& info) {
  auto [ifaces, err] = info.Interfaces();
  // An interface listing that fails adds empty text instead of failing the identifier.
  if (err) return {};
  std::sort(ifaces.begin(), ifaces.end(), [](const NetInterface& a, const NetInterface& b) { return a.Name < b.Name; });
  std::string out;
  for (const NetInterface& iface : ifaces) {
    if (std::regex_search(iface.Name, SkippedInterfaces())) continue;
    // Addresses are appended without separators; an interface with no hardware address adds
    // nothing.
    out += HardwareAddrText(iface.HardwareAddr);
  }
  return out;
}

}  // namespace

std::string ComputeDeviceMID(HostInfo& info) {
  std::string input = AddressesPart(info);
  input += info.CpuFamily();
  input += info.HostName();
  auto ip = info.HostIP();
  if (!ip.err) input += ip.value;
  return Md5Hex(input);
}

const std::string& DeviceID::Get() {
  // If the computation throws, call_once leaves the flag unset and the next Get tries again.
  std::call_once(once_, [this] { mid_ = ComputeDeviceMID(info_); });
  return mid_;
}

const std::string& GetDeviceMID() {
  // host is declared before id, so it is destroyed after the DeviceID that refers to it.
  static const std::unique_ptr<HostInfo> host = NewSystemHostInfo();
  static DeviceID id(*host);
  return id.Get();
}

}  // namespace kx
