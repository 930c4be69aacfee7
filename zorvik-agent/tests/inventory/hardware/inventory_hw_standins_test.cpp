// The hardware collectors run against the sysctl and system_profiler programs
// this system ships for the macOS tools: over a small fixture machine (the
// programs read their facts under ZORVIK_STANDIN_HOST_ROOT) and over this
// machine itself.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/hardware/collect_hw_darwin.hpp"
#include "inventory/hardware/inventory_hw_rows.hpp"
#include "platform/linux/host_tools.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::inventory::hardware {
namespace {

namespace fs = std::filesystem;
using testing::row_line;
using testing::row_lines;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

// A relative link, as sysfs makes them, so that it resolves inside the tree.
void link(const TempDir& root, const std::string& rel, const std::string& target) {
  fs::create_directories((root / rel).parent_path());
  fs::create_directory_symlink(target, root / rel);
}

// A machine with 4 logical processors on 2 cores, 16 GB, DMI identity, one
// NVMe disk, a USB webcam on root hub usb1, and one wired and one bridge link.
void write_machine(const TempDir& r) {
  std::string cpuinfo;
  for (int i = 0; i < 4; ++i)
    cpuinfo += "processor\t: " + std::to_string(i) +
               "\nmodel name\t: Fixture CPU @ 2.40GHz\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i / 2) +
               "\n\n";
  r.write("proc/cpuinfo", cpuinfo);
  r.write("proc/meminfo", "MemTotal:       16318412 kB\n");
  r.write("sys/devices/system/cpu/cpu0/cache/index2/level", "2\n");
  r.write("sys/devices/system/cpu/cpu0/cache/index2/type", "Unified\n");
  r.write("sys/devices/system/cpu/cpu0/cache/index2/size", "1280K\n");
  r.write("sys/class/dmi/id/product_name", "Fixture Box 9\n");
  r.write("sys/class/dmi/id/product_serial", "SER-1\n");
  r.write("sys/class/dmi/id/bios_version", "F.42\n");
  r.write("sys/block/nvme0n1/size", "1953525168\n");
  r.write("sys/block/nvme0n1/removable", "0\n");
  r.write("sys/block/nvme0n1/device/model", "FIXTURE NVME 1TB   \n");
  r.write("sys/block/nvme0n1/device/serial", "  NV-1\n");
  r.write("sys/block/nvme0n1/device/firmware_rev", "3B2QGXA7\n");
  // The USB tree: sysfs device folders, reached through links in the bus folder.
  const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
  const std::string hub_files = "product=xHCI Host Controller;idVendor=1d6b;idProduct=0002;busnum=1;devnum=1;devpath=0";
  const std::string cam_files =
      "product=Fixture Webcam;idVendor=046d;idProduct=0825;serial=CAM-1;manufacturer=Fixture Optics;"
      "busnum=1;devnum=3;devpath=4;speed=480";
  for (const auto& [dir, files] : {std::pair{usb, hub_files}, std::pair{usb + "/1-4", cam_files}}) {
    std::istringstream entries(files);
    for (std::string entry; std::getline(entries, entry, ';');)
      r.write(dir + "/" + entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1) + "\n");
  }
  r.write(usb + "/1-4/1-4:1.0/bInterfaceClass", "0e\n");
  link(r, "sys/bus/usb/devices/usb1", "../../../devices/pci0000:00/0000:00:14.0/usb1");
  link(r, "sys/bus/usb/devices/1-4", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-4");
  r.write("sys/class/video4linux/video0/name", "Fixture Webcam: Live\n");
  r.write("sys/class/video4linux/video0/index", "0\n");
  link(r, "sys/class/video4linux/video0/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0");
  auto net = [&](const std::string& name, const std::string& mac) {
    r.write("sys/class/net/" + name + "/type", "1\n");
    r.write("sys/class/net/" + name + "/addr_len", "6\n");
    r.write("sys/class/net/" + name + "/address", mac + "\n");
  };
  net("fx0", "aa:bb:cc:00:00:01");
  r.write("sys/class/net/fx0/device/vendor", "0x8086\n");
  net("fxbr0", "aa:bb:cc:00:00:02");
  r.write("sys/class/net/fxbr0/bridge/stp_state", "0\n");
}

class HwStandins : public ::testing::Test {
 protected:
  HwStandins() {
    set_tool_limits_for_test(std::nullopt);
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("sysctl").parent_path());
  }
  ~HwStandins() override { zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt); }
  ScopedEnv env_;
};

std::vector<std::string> lines_without_location(const std::vector<HardwareRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r.kind != "location") out.push_back(row_line(r));
  return out;
}

TEST_F(HwStandins, FixtureMachineBecomesRows) {
  TempDir root;
  write_machine(root);
  env_.set("ZORVIK_STANDIN_HOST_ROOT", root.path().string());

  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(lines_without_location(*rows),
            (std::vector<std::string>{
                "memory_module|System Memory|memory/system|-|-|-|16710053888|{\"type\":\"unified\"}",
                "baseboard|Fixture Box 9|baseboard/Fixture Box 9|Apple|Fixture Box 9|-|-|-",
                "cpu|Fixture CPU @ 2.40GHz|cpu:0|Apple|Fixture Box 9|-|-|{\"hw.l2cachesize\":1310720,"
                "\"machdep.cpu.core_count\":2,\"ncpu\":4,\"number_processors\":\"2\"}",
                "chassis|Fixture Box 9|SER-1|Apple|Fixture Box 9|-|-|-",
                "firmware|Boot ROM|firmware/boot_rom|Apple|-|F.42|-|-",
                "storage_device|FIXTURE NVME 1TB|NV-1|-|FIXTURE NVME 1TB|3B2QGXA7|1000204886016|{\"bsd_name\":"
                "\"nvme0n1\",\"removable\":\"no\",\"trim_support\":\"No\"}",
                "network_interface|fx0|aa:bb:cc:00:00:01|-|-|-|-|{\"interface\":\"fx0\",\"interface_type\":"
                "\"Ethernet\"}",
                "network_interface|fxbr0|aa:bb:cc:00:00:02|-|-|-|-|{\"interface\":\"fxbr0\",\"interface_type\":"
                "\"Bridge\",\"virtual\":true}",
                "camera|Fixture Webcam: Live|CAM-1|-|0x046d:0x0825|-|-|-",
                "usb_device|Fixture Webcam|CAM-1|Fixture Optics|Fixture Webcam|-|-|{\"device_speed\":\"high_speed\","
                "\"location_id\":\"0x01400000 / 3\",\"product_id\":\"0x0825\",\"vendor_id\":\"0x046d\"}",
            }));
  EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const HardwareRow& r) { return r.kind == "location"; }), 1);

  EXPECT_EQ(row_lines(collect_rtc_capture_hardware_darwin(kAt)),
            (std::vector<std::string>{"camera|Fixture Webcam: Live|CAM-1|-|0x046d:0x0825|-|-|-"}));

  auto software = collect_virtual_net_software_darwin(kAt);
  ASSERT_TRUE(software.has_value());
  ASSERT_EQ(software->size(), 1u);
  EXPECT_EQ((*software)[0].kind, "driver");
  EXPECT_EQ((*software)[0].source, "sysext");
  EXPECT_EQ((*software)[0].name, "fxbr0 (virtual network adapter: Bridge, mac aa:bb:cc:00:00:02)");
}

// A board without DMI still has a model: the device tree names it.
TEST_F(HwStandins, BoardNamedByItsDeviceTree) {
  TempDir root;
  root.write("proc/cpuinfo", "processor\t: 0\nHardware\t: Fixture SoC\n");
  root.write("proc/meminfo", "MemTotal:       4000000 kB\n");
  root.write("sys/firmware/devicetree/base/model", std::string("Fixture Board Rev 2\0", 20));
  env_.set("ZORVIK_STANDIN_HOST_ROOT", root.path().string());
  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  auto lines = lines_without_location(*rows);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "baseboard|Fixture Board Rev 2|baseboard/Fixture Board Rev 2|Apple|Fixture Board Rev 2|-|-|-");
  EXPECT_EQ(lines[2], "cpu|Fixture SoC|cpu:0|Apple|Fixture Board Rev 2|-|-|{\"ncpu\":1}");
  EXPECT_EQ(lines[3], "chassis|Fixture Board Rev 2|chassis/0|Apple|Fixture Board Rev 2|-|-|-");
}

// This machine, whatever it has: one CPU and one memory row from its own
// facts, every row named and identified, interfaces that exist.
TEST_F(HwStandins, ThisMachine) {
  env_.unset("ZORVIK_STANDIN_HOST_ROOT");
  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, int> kinds;
  for (const auto& r : *rows) {
    SCOPED_TRACE(row_line(r));
    ++kinds[r.kind];
    EXPECT_FALSE(r.name.empty());
    EXPECT_FALSE(r.identifier.empty());
    EXPECT_EQ(r.collected_at, kAt);
    if (r.kind == "cpu") {
      EXPECT_EQ(r.identifier, "cpu:0");
      ASSERT_TRUE(r.properties.has_value());
      EXPECT_EQ((*r.properties)["ncpu"], static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    }
    if (r.kind == "memory_module") {
      ASSERT_TRUE(r.capacity.has_value());
      EXPECT_EQ(*r.capacity / ::sysconf(_SC_PAGESIZE), ::sysconf(_SC_PHYS_PAGES));
    }
    if (r.kind == "network_interface") {
      EXPECT_TRUE(fs::exists("/sys/class/net/" + r.name)) << r.name;
      EXPECT_NE(r.name, "lo");
    }
  }
  EXPECT_EQ(kinds["cpu"], 1);
  EXPECT_EQ(kinds["memory_module"], 1);
  EXPECT_EQ(kinds["location"], 1);
  // The capture devices are a subset of the camera and audio rows.
  for (const auto& r : collect_rtc_capture_hardware_darwin(kAt)) {
    SCOPED_TRACE(row_line(r));
    EXPECT_TRUE(r.kind == "camera" || r.kind == "audio_device");
    EXPECT_EQ(std::count(rows->begin(), rows->end(), r), 1);
  }
  EXPECT_TRUE(collect_virtual_net_software_darwin(kAt).has_value());
}

}  // namespace
}  // namespace zorvik_agent::inventory::hardware
