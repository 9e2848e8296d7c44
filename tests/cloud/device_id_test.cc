/*
 * Checks how the device MID is built. Interface hardware addresses, sorted by name and with lo,
 * docker and veth interfaces dropped, are followed by the CPU family, the host name and the host
 * IP, all joined without separators and hashed with MD5. FakeHost stands in for the machine, and
 * any part that fails adds nothing. DeviceID computes the value once and returns the cached value
 * to every thread. GetDeviceMID hands out one process-wide string.
 */
#include "cloud/device_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/md5.h"

namespace kx {
namespace {

// Each field drives one answer: list_fails makes the interface listing fail, and an empty ip makes
// HostIP fail. host_name_calls is atomic because DeviceID may be read from several threads.
class FakeHost : public HostInfo {
 public:
  Result<std::vector<NetInterface>> Interfaces() override {
    if (list_fails) return {{}, Error::New("no netlink")};
    return {ifaces, {}};
  }
  std::string CpuFamily() override { return cpu_family; }
  std::string HostName() override {
    ++host_name_calls;
    return host_name;
  }
  Result<std::string> HostIP() override {
    if (ip.empty()) return {{}, Error::New("no address")};
    return {ip, {}};
  }

  std::vector<NetInterface> ifaces;
  bool list_fails = false;
  std::string cpu_family, host_name, ip;
  std::atomic<int> host_name_calls{0};
};

NetInterface Iface(std::string name, std::vector<uint8_t> addr) { return {std::move(name), std::move(addr)}; }

TEST(DeviceIdTest, InputsInOrderAndInterfacesFiltered) {
  struct Case {
    const char* what;
    std::vector<NetInterface> ifaces;
    std::string expected_addresses;
  };
  const std::vector<uint8_t> a0 = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0a};
  const std::vector<uint8_t> a1 = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
  // Expected addresses are lowercase colon-separated hex, joined with no separator in
  // interface-name order. In the first case, eth0 (a0) comes before eth1 (a1) and lo is dropped.
  const std::vector<Case> cases = {
      {"sorted by name, lo skipped",
       {Iface("eth1", a1), Iface("lo", a0), Iface("eth0", a0)},
       "02:42:ac:11:00:0a"
       "de:ad:be:ef:00:01"},
      {"lo, docker, veth anywhere in the name; case-sensitive",
       {Iface("wlo1", a0), Iface("docker0", a0), Iface("br-docker", a0), Iface("veth12ab", a0), Iface("Docker0", a1)},
       "de:ad:be:ef:00:01"},
      {"an interface without an address keeps the others in order",
       {Iface("tun0", {}), Iface("eth0", a1), Iface("wg0", {}), Iface("ens3", a0)},
       "02:42:ac:11:00:0a"
       "de:ad:be:ef:00:01"},
      {"byte order sorts capitals first",
       {Iface("eth0", a0), Iface("Eth9", a1)},
       "de:ad:be:ef:00:01"
       "02:42:ac:11:00:0a"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.ifaces = c.ifaces;
    host.cpu_family = "6";
    host.host_name = "web01";
    host.ip = "10.0.0.5";
    EXPECT_EQ(ComputeDeviceMID(host), Md5Hex(c.expected_addresses + "6" + "web01" + "10.0.0.5")) << c.what;
  }
}

TEST(DeviceIdTest, NothingReadableGivesDigestOfEmptyInput) {
  FakeHost host;
  host.list_fails = true;
  EXPECT_EQ(ComputeDeviceMID(host), "d41d8cd98f00b204e9800998ecf8427e");
  // With no interfaces, an empty CPU family and an empty ip, only the host name is left, so the
  // MID is the MD5 of "web01" alone.
  FakeHost partial;
  partial.list_fails = true;
  partial.host_name = "web01";  // the address fails to resolve: contributes nothing
  EXPECT_EQ(ComputeDeviceMID(partial), Md5Hex("web01"));
}

TEST(DeviceIdTest, ComputedOnceEvenWhenTheHostChanges) {
  FakeHost host;
  host.host_name = "before";
  // The eight threads race on Get. A host_name_calls count of 1 afterwards shows the inputs were
  // read once, and renaming the host later changes nothing.
  DeviceID id(host);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = id.Get(); });
  for (auto& t : threads) t.join();
  host.host_name = "after";
  EXPECT_EQ(id.Get(), Md5Hex("before"));
  for (const auto& s : seen) EXPECT_EQ(s, Md5Hex("before"));
  EXPECT_EQ(host.host_name_calls.load(), 1);
}

TEST(DeviceIdTest, CpuFamilyOfFirstRecordOnly) {
  // Only the first record, up to the blank line, is read, so the result is "6" and not the later
  // "15".
  EXPECT_EQ(CpuFamilyFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n\n"
                                 "processor\t: 1\ncpu family\t: 15\n"),
            "6");
  // A first record without the line (as on ARM) gives nothing, even if a later one has it.
  EXPECT_EQ(CpuFamilyFromCpuinfo("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\ncpu family\t: 15\n"), "");
  EXPECT_EQ(CpuFamilyFromCpuinfo(""), "");
}

TEST(DeviceIdTest, ProcessIdentifierIsStableHex) {
  const std::string& mid = GetDeviceMID();
  ASSERT_EQ(mid.size(), 32u);
  EXPECT_EQ(mid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same address on each call shows one stored string rather than a fresh computation.
  EXPECT_EQ(&GetDeviceMID(), &mid);
}

}  // namespace
}  // namespace kx
