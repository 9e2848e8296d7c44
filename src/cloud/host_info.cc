/*
 * Reads host facts from Linux for the device identifier. SystemHostInfo keeps no state: each call
 * rereads its source, whether link addresses from getifaddrs, the processor family from
 * /proc/cpuinfo via CpuFamilyFromCpuinfo, the kernel node name from uname, or the address from
 * GetHostIP. CpuFamilyFromCpuinfo is separate and public so that cpuinfo texts can be parsed
 * without the file.
 */
#include "cloud/host_info.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/host_ip.h"

namespace kx {

namespace {

std::string Trim(const std::string& s) {
  // Newlines are not trimmed because getline has already removed them; CR covers files with CRLF
  // line ends.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Tunnels report their endpoint's IP address as the link address; that is not
// hardware and changes with the configuration, so it is left out.
bool IsIPTunnel(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IPGRE:
    case ARPHRD_SIT:
    case ARPHRD_IP6GRE: return true;
    default: return false;
  }
}

class SystemHostInfo final : public HostInfo {
 public:
  Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      // errno is saved before any further call can overwrite it.
      int e = errno;
      return {{}, Errorf("getifaddrs: {}", std::strerror(e))};
    }
    std::vector<NetInterface> out;
    // Every interface has one AF_PACKET entry, which carries its link address.
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      // IPv4 and IPv6 entries of the same interface are skipped, so each name comes from its
      // link-level entry only.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
      NetInterface iface;
      iface.Name = a->ifa_name;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Clamped to the 8 bytes of sll_addr, so a larger sll_halen cannot read past the array.
      size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b != 0; });
      // An all-zero address such as loopback's, or a tunnel's, is still listed by name but with an
      // empty HardwareAddr.
      if (nonzero && !IsIPTunnel(ll->sll_hatype)) iface.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      out.push_back(std::move(iface));
    }
    ::freeifaddrs(list);
    return {std::move(out), {}};
  }

  std::string CpuFamily() override {
    std::ifstream in("/proc/cpuinfo");
    // An unreadable file yields empty text, as the interface requires.
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return CpuFamilyFromCpuinfo(ss.str());
  }

  std::string HostName() override {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return u.nodename;
  }

  Result<std::string> HostIP() override { return GetHostIP(); }
};

}  // namespace

std::string CpuFamilyFromCpuinfo(const std::string& cpuinfo) {
  std::istringstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    // For example, the line "cpu family\t: 6" yields "6". A blank line before any match ends the
    // search with empty text.
    if (Trim(line).empty()) break;  // end of the first record
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (Trim(line.substr(0, colon)) == "cpu family") return Trim(line.substr(colon + 1));
  }
  return {};
}

std::unique_ptr<HostInfo> NewSystemHostInfo() { return std::make_unique<SystemHostInfo>(); }

}  // namespace kx
