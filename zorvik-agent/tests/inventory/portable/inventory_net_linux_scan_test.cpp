// The Linux virtual-interface scan over folders laid out like /sys/class/net,
// and the driver rows it builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inventory/portable/collect_hw_linux.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace {

namespace inv = zorvik_agent::inventory;
namespace fs = std::filesystem;
using zorvik::testing::must;
using zorvik::testing::TempDir;

struct Iface {
  std::string name;
  bool device_link;
  std::optional<std::string> devtype;
  std::optional<std::string> address;
};

// The interface's folder under `root`; its "device" link points into `devices`.
void lay_out(const TempDir& root, const TempDir& devices, const Iface& i) {
  const fs::path dir = root / i.name;
  fs::create_directories(dir);
  if (i.device_link) {
    fs::create_directories(devices / i.name);
    fs::create_directory_symlink(devices / i.name, dir / "device");
  }
  std::string uevent = "INTERFACE=" + i.name + "\nIFINDEX=3\n";
  if (i.devtype) uevent += "DEVTYPE=" + *i.devtype + "\r\n";
  root.write(i.name + "/uevent", uevent);
  if (i.address) root.write(i.name + "/address", *i.address);
}

TEST(InventoryNetLinuxScan, InterfacesAreJudgedByNameLinkAndTypeAndVirtualOnesGiveRows) {
  TempDir root;
  TempDir devices;
  // The name each interface should have as a row; none when it is not virtual.
  const std::vector<std::pair<Iface, std::optional<std::string>>> cases = {
      {{"lo", false, std::nullopt, "00:00:00:00:00:00\n"}, std::nullopt},
      {{"LO", false, std::nullopt, std::nullopt}, "LO (virtual network adapter: virtual)"},
      {{"lo0", false, std::nullopt, std::nullopt}, "lo0 (virtual network adapter: virtual)"},
      {{"eth0", true, std::nullopt, "aa:bb:cc:dd:ee:ff\n"}, std::nullopt},
      {{"eth0.100", true, std::nullopt, "aa:bb:cc:dd:ee:ff\n"},
       "eth0.100 (virtual network adapter: vlan, vlan 100, mac aa:bb:cc:dd:ee:ff)"},
      {{"vlan100", true, "vlan", std::nullopt}, "vlan100 (virtual network adapter: vlan)"},
      {{"eth1.-7", true, "macvlan", std::nullopt}, "eth1.-7 (virtual network adapter: macvlan, vlan -7)"},
      {{"eth1.+8", true, std::nullopt, std::nullopt}, "eth1.+8 (virtual network adapter: vlan, vlan 8)"},
      {{"eth1.+-9", true, std::nullopt, std::nullopt}, "eth1.+-9 (virtual network adapter: vlan)"},
      {{"eth1.99999999999999999999", true, std::nullopt, std::nullopt},
       "eth1.99999999999999999999 (virtual network adapter: vlan)"},
      {{"wlan0", true, "wlan", "11:22:33:44:55:66"}, std::nullopt},
      {{"docker0", true, "wlan", std::nullopt}, "docker0 (virtual network adapter: wlan)"},
      {{"Br-lan", true, std::nullopt, "  "}, "Br-lan (virtual network adapter: virtual, mac )"},
      {{"wg0", true, "wireguard", std::nullopt}, "wg0 (virtual network adapter: wireguard)"},
      {{"enp3s0", true, "bond", std::nullopt}, "enp3s0 (virtual network adapter: bond)"},
      {{"enp4s0", true, "Bond", std::nullopt}, std::nullopt},  // device types match exactly
  };
  std::map<std::string, std::optional<std::string>> expected;
  for (const auto& [iface, row] : cases) {
    lay_out(root, devices, iface);
    expected[iface.name] = row;
  }

  const auto rows =
      must(inv::portable::collect_hw_linux::collect_virtual_net_software(root.path(), "2026-12-17T10:00:00Z"));
  std::map<std::string, std::string> got;
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "driver");
    EXPECT_EQ(r.source, "kmod");
    EXPECT_EQ(r.version, "");
    EXPECT_EQ(r.vendor, std::nullopt);
    EXPECT_EQ(r.scope, "machine");
    EXPECT_EQ(r.collected_at, "2026-12-17T10:00:00Z");
    got[r.name.substr(0, r.name.find(" ("))] = r.name;
  }
  for (const auto& [name, row] : expected) {
    if (row)
      EXPECT_EQ(got[name], *row) << name;
    else
      EXPECT_FALSE(got.contains(name)) << name;
  }
}

TEST(InventoryNetLinuxScan, ARootThatIsNoFolderGivesNoRowsAndUnreadableFilesCountAsAbsent) {
  TempDir dir;
  EXPECT_TRUE(must(inv::portable::collect_hw_linux::scan_net(dir.write("file", "x"), "t")).empty());
  EXPECT_TRUE(must(inv::portable::collect_hw_linux::scan_net(dir / "missing", "t")).empty());

  // An address that is not UTF-8, a uevent without DEVTYPE: a row without a MAC.
  TempDir root;
  TempDir devices;
  lay_out(root, devices, {"tap3", true, std::nullopt, std::nullopt});
  root.write("tap3/address", "\xff\xfe");
  const auto rows = must(inv::portable::collect_hw_linux::scan_net(root.path(), "t"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "tap3 (virtual network adapter: virtual)");

  // A device link that does not resolve counts as none.
  fs::create_directories(root / "eth7");
  fs::create_directory_symlink(devices / "gone", root / "eth7/device");
  const auto with_dangling = must(inv::portable::collect_hw_linux::scan_net(root.path(), "t"));
  ASSERT_EQ(with_dangling.size(), 2u);

  EXPECT_FALSE(inv::portable::collect_hw_linux::read_trimmed(root / "tap3/address"));
  EXPECT_EQ(must(inv::portable::collect_hw_linux::read_trimmed(root.write("t", "\u00a0 x y\n"))), "x y");
}

TEST(InventoryNetLinuxScan, TheRunningSystemsInterfacesScanWithoutLoopback) {
  const auto rows = must(inv::portable::collect_hw_linux::scan_net("/sys/class/net", "t"));
  for (const auto& r : rows) EXPECT_FALSE(r.name.starts_with("lo ")) << r.name;
}

TEST(InventoryNetLinuxScan, AdapterRowNamesListKindVlanAndMac) {
  EXPECT_EQ(
      inv::virtual_network_software_row("sysext", "bridge0", std::nullopt, "aa:bb", std::nullopt, "bridge", "t").name,
      "bridge0 (virtual network adapter: bridge, mac aa:bb)");
  const auto row = inv::virtual_network_software_row("kmod", "v", "ACME", std::nullopt, -3, "vlan", "t");
  EXPECT_EQ(row.name, "v (virtual network adapter: vlan, vlan -3)");
  EXPECT_EQ(row.vendor, "ACME");
  EXPECT_EQ(inv::virtual_network_software_row("kmod", "d", std::nullopt, std::nullopt, std::nullopt, "dummy", "t").name,
            "d (virtual network adapter: dummy)");
}

}  // namespace
