// The sysctl, nettop and system_profiler stand-ins, run as programs over the
// real machine and over fixture trees (ZORVIK_STANDIN_HOST_ROOT).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "testing/env.hpp"

namespace {

using zorvik::testing::ProcessResult;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

ProcessResult run_tool(const std::string& tool, const std::vector<std::string>& args,
                       const std::optional<std::string>& host_root = std::nullopt) {
  RunOptions o;
  o.args = {zorvik::testing::bin_path(tool).string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["ZORVIK_STANDIN_HOST_ROOT"] = host_root;
  return zorvik::testing::run_process(o);
}

// A machine with 4 logical processors on 2 cores, 16 GB and DMI identity.
void write_cpu_fixture(const TempDir& root) {
  std::string cpuinfo;
  for (int i = 0; i < 4; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: Fixture CPU @ 2.40GHz\n";
    cpuinfo += "physical id\t: 0\ncore id\t\t: " + std::to_string(i / 2) + "\n\n";
  }
  root.write("proc/cpuinfo", cpuinfo);
  root.write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n");
  root.write("sys/class/dmi/id/product_name", "Fixture Box 9\n");
  const std::string cache = "sys/devices/system/cpu/cpu0/cache/";
  root.write(cache + "index0/level", "1\n");
  root.write(cache + "index0/type", "Data\n");
  root.write(cache + "index0/size", "48K\n");
  root.write(cache + "index1/level", "2\n");
  root.write(cache + "index1/type", "Instruction\n");
  root.write(cache + "index1/size", "64K\n");
  root.write(cache + "index2/level", "2\n");
  root.write(cache + "index2/type", "Unified\n");
  root.write(cache + "index2/size", "1280K\n");
  root.write(cache + "index3/level", "3\n");
  root.write(cache + "index3/type", "Unified\n");
  root.write(cache + "index3/size", "12M\n");
}

TEST(SysctlStandIn, AnswersNamesFromTheMachineFactsAndRefusesTheRest) {
  TempDir root;
  write_cpu_fixture(root);
  struct Case {
    std::string name;
    std::optional<std::string> value;  // none: refused
  };
  const std::vector<Case> cases = {
      {"hw.memsize", "16710053888"},
      {"hw.ncpu", "4"},
      {"machdep.cpu.core_count", "2"},
      {"hw.l2cachesize", "1310720"},
      {"hw.l3cachesize", "12582912"},
      {"machdep.cpu.brand_string", "Fixture CPU @ 2.40GHz"},
      {"hw.model", "Fixture Box 9"},
      {"hw.perflevel0.physicalcpu", std::nullopt},
      {"hw.perflevel0.logicalcpu", std::nullopt},
      {"hw.perflevel1.physicalcpu", std::nullopt},
      {"hw.perflevel1.logicalcpu", std::nullopt},
      {"hw.perflevel0.l2cachesize", std::nullopt},
      {"hw.perflevel1.l2cachesize", std::nullopt},
      {"kern.no_such_name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_tool("sysctl", {"-n", c.name}, root.path().string());
    if (c.value) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, *c.value + "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "sysctl: unknown oid '" + c.name + "'\n");
    }
  }
}

TEST(SysctlStandIn, ManyNamesAndMissingFacts) {
  TempDir root;
  root.write("proc/meminfo", "MemTotal: 1024 kB\n");
  // No cache folders, no core ids, no DMI: those names are refused while the
  // others in the same run are still answered, in order.
  root.write("proc/cpuinfo", "processor : 0\nprocessor : 1\n");
  auto r = run_tool("sysctl", {"-n", "hw.ncpu", "hw.l2cachesize", "hw.memsize", "hw.model"}, root.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2\n1048576\n");
  EXPECT_EQ(r.err, "sysctl: unknown oid 'hw.l2cachesize'\nsysctl: unknown oid 'hw.model'\n");

  // Without -n each answer is named.
  r = run_tool("sysctl", {"hw.ncpu"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hw.ncpu: 2\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-n"}, {"-a"}}) {
    r = run_tool("sysctl", args, root.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
}

TEST(SysctlStandIn, AnswersOnThisMachine) {
  auto r = run_tool("sysctl", {"-n", "hw.memsize", "hw.ncpu", "machdep.cpu.core_count"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<long long> values;
  std::size_t start = 0;
  for (auto nl = r.out.find('\n'); nl != std::string::npos; start = nl + 1, nl = r.out.find('\n', start))
    values.push_back(std::stoll(r.out.substr(start, nl - start)));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_GT(values[0], 0);
  EXPECT_EQ(values[1], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(values[2], 0);
  EXPECT_LE(values[2], values[1]);
}

TEST(NettopStandIn, ReportsTheProcessCountersUnderTheHeader) {
  const std::string pid = std::to_string(::getpid());
  auto r = run_tool("nettop", {"-P", "-L1", "-x", "-J", "bytes_in,bytes_out", "-p", pid});
  ASSERT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), ",bytes_in,bytes_out,");
  std::string line = r.out.substr(nl + 1);
  ASSERT_TRUE(line.ends_with(",\n")) << line;
  auto c1 = line.find(',');
  auto c2 = line.find(',', c1 + 1);
  EXPECT_TRUE(line.substr(0, c1).ends_with("." + pid));
  EXPECT_GT(std::stoull(line.substr(c1 + 1, c2 - c1 - 1)), 0u);  // this test has read its own program

  // Scripted counters; a comma in the command name cannot shift the fields.
  TempDir root;
  root.write("proc/42/io", "rchar: 1000\nwchar: 250\nsyscr: 3\nread_bytes: 0\n");
  root.write("proc/42/comm", "cr,oc\n");
  r = run_tool("nettop", {"-P", "-L", "1", "-x", "-J", "bytes_in,bytes_out", "-p", "42"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ",bytes_in,bytes_out,\ncr_oc.42,1000,250,\n");
  // A process that is gone: the header alone.
  r = run_tool("nettop", {"-P", "-L1", "-x", "-J", "bytes_in,bytes_out", "-p", "43"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ",bytes_in,bytes_out,\n");
  // Forms it does not offer are refused.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-P", "-L1", "-x", "-J", "bytes_in,rx_dupe", "-p", "42"},
                                             {"-P", "-L", "5", "-x", "-J", "bytes_in", "-p", "42"},
                                             {"-P", "-L1", "-x", "-J", "bytes_in"},
                                             {"-P", "-L1", "-x", "-J", "bytes_in", "-p", "x"}}) {
    r = run_tool("nettop", args, root.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
}

// ---- system_profiler

const std::vector<std::string> kTypes = {
    "SPHardwareDataType",   "SPMemoryDataType",    "SPNVMeDataType",        "SPSerialATADataType",
    "SPStorageDataType",    "SPNetworkDataType",   "SPAirPortDataType",     "SPDisplaysDataType",
    "SPPowerDataType",      "SPBluetoothDataType", "SPCameraDataType",      "SPAudioDataType",
    "SPCardReaderDataType", "SPUSBDataType",       "SPThunderboltDataType", "SPConfigurationProfileDataType",
};

zorvik::Json profile_json(const std::vector<std::string>& types, const std::optional<std::string>& root) {
  std::vector<std::string> args = {"-json"};
  args.insert(args.end(), types.begin(), types.end());
  auto r = run_tool("system_profiler", args, root);
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = zorvik::parse_json_strict(r.out);
  EXPECT_TRUE(doc.has_value()) << r.out;
  return doc ? *doc : zorvik::Json();
}

// A relative link, as sysfs makes them, so that it resolves inside the tree.
void link(const TempDir& root, const std::string& rel, const std::string& target) {
  fs::create_directories((root / rel).parent_path());
  fs::create_directory_symlink(target, root / rel);
}

// An EDID block: manufacturer "ABC", a 1920 x 1080 preferred timing at
// 148.5 MHz (60 Hz), a name and a serial text descriptor.
std::string edid() {
  std::string e(128, '\0');
  const unsigned m = (1u << 10) | (2u << 5) | 3u;
  e[8] = static_cast<char>(m >> 8);
  e[9] = static_cast<char>(m & 0xff);
  const unsigned char timing[] = {0x02, 0x3a, 0x80, 0x18, 0x71, 0x38, 0x2d, 0x40};  // 14850, 1920+280, 1080+45
  for (int i = 0; i < 8; ++i) e[54 + i] = static_cast<char>(timing[i]);
  auto text = [&](int at, unsigned char tag, const std::string& t) {
    e[at + 3] = static_cast<char>(tag);
    std::string padded = t + "\n" + std::string(13, ' ');
    e.replace(at + 5, 13, padded.substr(0, 13));
  };
  text(72, 0xfc, "Fixture Panel");
  text(90, 0xff, "SN123");
  return e;
}

// A raw SMBIOS memory device structure; string numbers are 1-based, 0 none.
std::string smbios_memory(unsigned size, unsigned extended_mb, unsigned type, unsigned speed,
                          const std::vector<std::string>& strings) {
  std::string raw(0x28, '\0');
  auto put16 = [&](std::size_t at, unsigned v) {
    raw[at] = static_cast<char>(v & 0xff);
    raw[at + 1] = static_cast<char>(v >> 8);
  };
  raw[0] = 17;
  raw[1] = 0x28;
  put16(0x0c, size);
  put16(0x1c, extended_mb & 0xffff);
  put16(0x1e, extended_mb >> 16);
  raw[0x12] = static_cast<char>(type);
  put16(0x15, speed);
  const std::size_t refs[] = {0x10, 0x11, 0x17, 0x18, 0x1a};  // slot, bank, maker, serial, part
  for (std::size_t i = 0; i < strings.size() && i < 5; ++i) raw[refs[i]] = static_cast<char>(i + 1);
  for (const auto& str : strings) raw += str + '\0';
  return raw + '\0';
}

// A machine with one of every kind of device the hardware types report.
void write_device_fixture(const TempDir& r) {
  write_cpu_fixture(r);
  r.write("sys/class/dmi/id/bios_version", "F.42\n");
  r.write("sys/class/dmi/id/product_serial", "SER-1\n");
  r.write("sys/class/dmi/id/product_uuid", "0000-UUID\n");
  const std::string pci = "sys/devices/pci0000:00/";
  // Memory: an 8 GB DDR4 module, an empty slot, 32 GB told in the extended size.
  r.write("sys/firmware/dmi/entries/17-0/raw",
          smbios_memory(8192, 0, 0x1a, 3200, {"ChannelA-DIMM0", "BANK 0", "Fixture RAM ", "SN-M", "FX-8G"}));
  r.write("sys/firmware/dmi/entries/17-1/raw", smbios_memory(0, 0, 0x02, 0, {"ChannelB-DIMM0", "BANK 1"}));
  r.write("sys/firmware/dmi/entries/17-2/raw", smbios_memory(0x7fff, 32768, 0x22, 0, {}));
  // NVMe: controller nvme0 with one namespace.
  r.write("sys/block/nvme0n1/size", "1000\n");
  r.write("sys/block/nvme0n1/removable", "0\n");
  r.write("sys/block/nvme0n1/queue/discard_max_bytes", "2199023255040\n");
  r.write("sys/block/nvme0n1/device/model", "FIXTURE NVME 1TB   \n");
  r.write("sys/block/nvme0n1/device/serial", "  NV-1\n");
  r.write("sys/block/nvme0n1/device/firmware_rev", "3B2QGXA7\n");
  // Serial ATA disk sda on port ata2, with partition sda1; a USB disk sdb.
  const std::string sda = pci + "0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda";
  r.write(sda + "/size", "2048\n");
  r.write(sda + "/removable", "0\n");
  r.write(sda + "/device/model", "Fixture SSD\n");
  r.write(sda + "/device/rev", "1A\n");
  r.write(sda + "/device/vpd_pg80", std::string("\0\x80\0\x06", 4) + "  SA-1");
  r.write(sda + "/sda1/partition", "1\n");
  link(r, "sys/block/sda", "../devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda");
  link(r, "sys/class/block/sda", "../../devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda");
  link(r, "sys/class/block/sda1",
       "../../devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda/sda1");
  r.write(pci + "0000:00:14.0/usb1/1-9/block/sdb/size", "64\n");
  link(r, "sys/block/sdb", "../devices/pci0000:00/0000:00:14.0/usb1/1-9/block/sdb");
  r.write("sys/class/block/loop0/size", "8\n");
  link(r, "dev/disk/by-uuid/1234-ABCD", "../../sda1");
  link(r, "dev/disk/by-label/DATA\\x20disk", "../../sda1");
  fs::create_directories(r / "mnt/data disk");
  r.write("proc/mounts",
          "sysfs /sys sysfs rw 0 0\n"
          "/dev/sda1 /mnt/data\\040disk ext4 ro,relatime 0 0\n"
          "/dev/sda1 /again ext4 rw 0 0\n"
          "/dev/loop0 /snap/core/1 squashfs ro,nodev 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n");
  // Network: wired, wireless, bridge, tunnel and loopback.
  auto net = [&](const std::string& name, const std::string& type, const std::string& mac) {
    r.write("sys/class/net/" + name + "/type", type + "\n");
    r.write("sys/class/net/" + name + "/addr_len", mac.empty() ? "0\n" : "6\n");
    r.write("sys/class/net/" + name + "/address", mac + "\n");
  };
  net("fx0", "1", "aa:bb:cc:00:00:01");
  r.write("sys/class/net/fx0/device/vendor", "0x8086\n");
  net("fxveth0", "1", "aa:bb:cc:00:00:09");  // a software link: no device
  net("fxlo", "772", "00:00:00:00:00:00");
  net("fxbr0", "1", "aa:bb:cc:00:00:02");
  r.write("sys/class/net/fxbr0/bridge/stp_state", "0\n");
  net("fxtun0", "65534", "");
  r.write("sys/class/net/fxtun0/tun_flags", "0x1001\n");
  net("fxwl0", "1", "aa:bb:cc:00:00:03");
  r.write("sys/class/net/fxwl0/wireless/.keep", "");
  r.write("sys/class/net/fxwl0/device/vendor", "0x14e4\n");
  r.write("sys/class/net/fxwl0/device/device", "0x43a0\n");
  r.write("sys/module/cfg80211/parameters/ieee80211_regdom", "DE\n");
  // Graphics: an internal panel with EDID, a monitor known only by its modes,
  // a disconnected port.
  r.write("sys/class/drm/card0/device/vendor", "0x8086\n");
  r.write("sys/class/drm/card0/device/device", "0x46a6\n");
  r.write("sys/class/drm/card0/device/revision", "0x0c\n");
  r.write("sys/bus/pci/drivers/i915/.keep", "");
  link(r, "sys/class/drm/card0/device/driver", "../../../../bus/pci/drivers/i915");
  r.write("sys/class/drm/card0-eDP-1/status", "connected\n");
  r.write("sys/class/drm/card0-eDP-1/edid", edid());
  r.write("sys/class/drm/card0-eDP-1/connector_id", "95\n");
  r.write("sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
  r.write("sys/class/drm/card0-DP-2/status", "connected\n");
  r.write("sys/class/drm/card0-DP-2/modes", "2560x1440\n1920x1080\n");
  // Power: the machine's battery, a mouse battery, the charger.
  r.write("sys/class/power_supply/BAT0/type", "Battery\n");
  r.write("sys/class/power_supply/BAT0/model_name", "5B10W\n");
  r.write("sys/class/power_supply/BAT0/capacity", "80\n");
  r.write("sys/class/power_supply/BAT0/status", "Charging\n");
  r.write("sys/class/power_supply/BAT0/cycle_count", "123\n");
  r.write("sys/class/power_supply/BAT0/serial_number", "SB-1\n");
  r.write("sys/class/power_supply/BAT0/manufacturer", "Fixture Cells\n");
  r.write("sys/class/power_supply/hid-mouse-battery/type", "Battery\n");
  r.write("sys/class/power_supply/hid-mouse-battery/scope", "Device\n");
  r.write("sys/class/power_supply/AC/type", "Mains\n");
  r.write("sys/class/power_supply/AC/online", "1\n");
  // USB: root hub usb1 with a webcam (1-4), a hub (1-2) holding a key
  // (1-2.3), and the Bluetooth adapter (1-10).
  const std::string usb = pci + "0000:00:14.0/usb1";
  auto usb_dev = [&](const std::string& rel, const std::string& name,
                     std::vector<std::pair<std::string, std::string>> files) {
    for (const auto& [f, v] : files) r.write(usb + rel + "/" + f, v + "\n");
    link(r, "sys/bus/usb/devices/" + name, "../../../devices/pci0000:00/0000:00:14.0/usb1" + rel);
  };
  usb_dev("", "usb1",
          {{"product", "xHCI Host Controller"},
           {"idVendor", "1d6b"},
           {"idProduct", "0002"},
           {"busnum", "1"},
           {"devnum", "1"},
           {"devpath", "0"},
           {"speed", "480"}});
  usb_dev("/1-4", "1-4",
          {{"product", "Fixture Webcam"},
           {"idVendor", "046d"},
           {"idProduct", "0825"},
           {"bcdDevice", "0012"},
           {"serial", "CAM-1"},
           {"manufacturer", "Fixture Optics"},
           {"busnum", "1"},
           {"devnum", "3"},
           {"devpath", "4"},
           {"speed", "480"},
           {"removable", "removable"}});
  usb_dev("/1-4/1-4:1.0", "1-4:1.0", {{"bInterfaceClass", "0e"}});
  usb_dev("/1-2", "1-2",
          {{"product", "USB2.0 Hub"},
           {"idVendor", "05e3"},
           {"idProduct", "0608"},
           {"busnum", "1"},
           {"devnum", "2"},
           {"devpath", "2"},
           {"speed", "480"}});
  usb_dev("/1-2/1-2.3", "1-2.3",
          {{"product", "Fixture Key"},
           {"idVendor", "1050"},
           {"idProduct", "0407"},
           {"busnum", "1"},
           {"devnum", "5"},
           {"devpath", "2.3"},
           {"manufacturer", "Key\xff Co"},
           {"speed", "12"},
           {"removable", "fixed"}});
  usb_dev("/1-10", "1-10",
          {{"idVendor", "8087"},
           {"idProduct", "0026"},
           {"bcdDevice", "0002"},
           {"manufacturer", "Intel Corp."},
           {"busnum", "1"},
           {"devnum", "4"},
           {"devpath", "10"}});
  r.write(usb + "/1-10/1-10:1.0/bInterfaceClass", "e0\n");
  link(r, "sys/class/bluetooth/hci0/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-10/1-10:1.0");
  r.write("sys/class/bluetooth/hci0/rfkill3/state", "1\n");
  // Camera: two nodes of the webcam.
  for (std::string node : {"video0", "video1"}) {
    r.write("sys/class/video4linux/" + node + "/name", "Fixture Webcam: Live\n");
    r.write("sys/class/video4linux/" + node + "/index", node == "video0" ? "0\n" : "1\n");
    link(r, "sys/class/video4linux/" + node + "/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0");
  }
  // Audio: analog in and out, HDMI out.
  r.write("proc/asound/card0/id", "PCH\n");
  r.write("proc/asound/card0/pcm0p/info", "card: 0\ndevice: 0\nid: ALC257 Analog\nname: ALC257 Analog\n");
  r.write("proc/asound/card0/pcm0c/info", "card: 0\ndevice: 0\nid: ALC257 Analog\nname: ALC257 Analog\n");
  r.write("proc/asound/card0/pcm3p/info", "card: 0\ndevice: 3\nid: HDMI 0\nname: HDMI 0\n");
  r.write(pci + "0000:00:1f.3/vendor", "0x8086\n");
  link(r, "sys/class/sound/card0/device", "../../../devices/pci0000:00/0000:00:1f.3");
  // A card reader with one card.
  r.write("sys/class/mmc_host/mmc0/device/vendor", "0x1217\n");
  r.write("sys/class/mmc_host/mmc0/device/device", "0x8621\n");
  r.write("sys/class/mmc_host/mmc0/mmc0:aaaa/name", "SD32G\n");
  r.write("sys/class/mmc_host/mmc0/mmc0:aaaa/type", "SD\n");
  r.write("sys/class/mmc_host/mmc0/mmc0:aaaa/serial", "0x1234abcd\n");
  // Thunderbolt: host router with two ports, a dock, a drive behind it.
  const std::string tb = "sys/bus/thunderbolt/devices/";
  r.write(tb + "domain0/security", "user\n");
  r.write(tb + "0-0/device_name", "Fixture Host\n");
  r.write(tb + "0-0/vendor_name", "Fixture\n");
  r.write(tb + "0-0/unique_id", "uid-host\n");
  r.write(tb + "0-0/usb4_port1/link", "none\n");
  r.write(tb + "0-0/usb4_port2/link", "usb4\n");
  r.write(tb + "0-1/device_name", "Dock\n");
  r.write(tb + "0-1/unique_id", "uid-dock\n");
  r.write(tb + "0-301/device_name", "Drive\n");
  r.write(tb + "0-1.1/device_name", "Another host\n");
}

TEST(SystemProfilerStandIn, JsonTypesFromDeviceFolders) {
  TempDir root;
  write_device_fixture(root);
  auto doc = profile_json(kTypes, root.path().string());
  ASSERT_TRUE(doc.is_object());
  for (const auto& t : kTypes) EXPECT_TRUE(doc.contains(t) && doc[t].is_array()) << t;
  using zorvik::Json;
  struct Case {
    std::string pointer;
    Json value;
  };
  const std::vector<Case> cases = {
      {"/SPHardwareDataType/0", Json{{"_name", "hardware_overview"},
                                     {"machine_model", "Fixture Box 9"},
                                     {"machine_name", "Fixture Box 9"},
                                     {"cpu_type", "Fixture CPU @ 2.40GHz"},
                                     {"number_processors", 2},
                                     {"physical_memory", "16 GB"},
                                     {"boot_rom_version", "F.42"},
                                     {"serial_number", "SER-1"},
                                     {"platform_UUID", "0000-UUID"}}},
      {"/SPMemoryDataType",
       Json::array({{{"_items", Json::array({{{"_name", "BANK 0/ChannelA-DIMM0"},
                                              {"dimm_size", "8 GB"},
                                              {"dimm_speed", "3200 MT/s"},
                                              {"dimm_type", "DDR4"},
                                              {"dimm_manufacturer", "Fixture RAM"},
                                              {"dimm_serial_number", "SN-M"},
                                              {"dimm_part_number", "FX-8G"}},
                                             {{"_name", "DIMM"}, {"dimm_size", "32 GB"}, {"dimm_type", "DDR5"}}})}}})},
      {"/SPConfigurationProfileDataType", Json::array()},
      {"/SPNVMeDataType", Json::array({{{"_name", "nvme0"},
                                        {"_items", Json::array({{{"_name", "FIXTURE NVME 1TB"},
                                                                 {"bsd_name", "nvme0n1"},
                                                                 {"device_model", "FIXTURE NVME 1TB"},
                                                                 {"device_serial", "NV-1"},
                                                                 {"device_revision", "3B2QGXA7"},
                                                                 {"size_in_bytes", 512000},
                                                                 {"removable_media", "no"},
                                                                 {"spnvme_trim_support", "Yes"}}})}}})},
      // sdb hangs off USB, not a Serial ATA port.
      {"/SPSerialATADataType", Json::array({{{"_name", "ata2"},
                                             {"_items", Json::array({{{"_name", "Fixture SSD"},
                                                                      {"bsd_name", "sda"},
                                                                      {"device_model", "Fixture SSD"},
                                                                      {"device_serial", "SA-1"},
                                                                      {"device_revision", "1A"},
                                                                      {"size_in_bytes", 1048576},
                                                                      {"removable_media", "no"}}})}}})},
      // One volume per device; the loop device is a disk image.
      {"/SPStorageDataType/0/_name", "DATA disk"},
      {"/SPStorageDataType/0/mount_point", "/mnt/data disk"},
      {"/SPStorageDataType/0/file_system", "ext4"},
      {"/SPStorageDataType/0/volume_uuid", "1234-ABCD"},
      {"/SPStorageDataType/0/writable", "no"},
      {"/SPStorageDataType/0/physical_drive",
       Json{{"device_name", "Fixture SSD"}, {"media_name", "sda"}, {"is_internal_disk", "yes"}, {"protocol", "SATA"}}},
      {"/SPStorageDataType/1/mount_point", "/snap/core/1"},
      {"/SPStorageDataType/1/physical_drive/protocol", "Disk Image"},
      {"/SPNetworkDataType", Json::array({{{"_name", "fx0"},
                                           {"interface", "fx0"},
                                           {"type", "Ethernet"},
                                           {"Ethernet", {{"MAC Address", "aa:bb:cc:00:00:01"}}}},
                                          {{"_name", "fxbr0"},
                                           {"interface", "fxbr0"},
                                           {"type", "Bridge"},
                                           {"Ethernet", {{"MAC Address", "aa:bb:cc:00:00:02"}}}},
                                          {{"_name", "fxtun0"}, {"interface", "fxtun0"}, {"type", "VPN"}},
                                          {{"_name", "fxwl0"},
                                           {"interface", "fxwl0"},
                                           {"type", "AirPort"},
                                           {"Ethernet", {{"MAC Address", "aa:bb:cc:00:00:03"}}}}})},
      {"/SPAirPortDataType",
       Json::array({{{"spairport_airport_interfaces",
                      Json::array({{{"_name", "fxwl0"},
                                    {"spairport_wireless_card_type", "Wi-Fi (0x14e4, 0x43a0)"},
                                    {"spairport_wireless_country_code", "DE"},
                                    {"spairport_wireless_mac_address", "aa:bb:cc:00:00:03"}}})}}})},
      {"/SPDisplaysDataType",
       Json::array({{{"_name", "card0"},
                     {"sppci_model", "i915 (0x8086, 0x46a6)"},
                     {"sppci_vendor", "sppci_vendor_0x8086"},
                     {"sppci_revision_id", "0x0c"},
                     {"spdisplays_ndrvs", Json::array({{{"_name", "DP-2"},
                                                        {"_spdisplays_resolution", "2560 x 1440"},
                                                        {"spdisplays_connection_type", "spdisplays_displayport"}},
                                                       {{"_name", "Fixture Panel"},
                                                        {"_spdisplays_display-serial-number", "SN123"},
                                                        {"_spdisplays_displayID", "95"},
                                                        {"_spdisplays_display-vendor-id", "ABC"},
                                                        {"_spdisplays_resolution", "1920 x 1080 @ 60.00Hz"},
                                                        {"spdisplays_connection_type", "spdisplays_internal"}}})}}})},
      {"/SPPowerDataType",
       Json::array({{{"_name", "sppower_ac_charger_information"}, {"sppower_battery_charger_connected", "TRUE"}},
                    {{"_name", "5B10W"},
                     {"sppower_battery_charge_info",
                      {{"sppower_battery_state_of_charge", 80}, {"sppower_battery_is_charging", "TRUE"}}},
                     {"sppower_battery_cycle_count", 123},
                     {"sppower_battery_serial_number", "SB-1"},
                     {"manufacturer", "Fixture Cells"}}})},
      {"/SPBluetoothDataType", Json::array({{{"controller_properties",
                                              {{"controller_vendorID", "0x8087 (Intel Corp.)"},
                                               {"controller_productID", "0x0026"},
                                               {"controller_firmwareVersion", "0.02"},
                                               {"controller_transport", "USB"},
                                               {"controller_state", "attrib_on"}}}}})},
      {"/SPCameraDataType", Json::array({{{"_name", "Fixture Webcam: Live"},
                                          {"spcamera_model-id", "0x046d:0x0825"},
                                          {"spcamera_unique-id", "CAM-1"}}})},
      {"/SPAudioDataType",
       Json::array({{{"_name", "coreaudio_device"},
                     {"_items", Json::array({{{"_name", "ALC257 Analog"},
                                              {"coreaudio_input_source", "ALC257 Analog"},
                                              {"coreaudio_output_source", "ALC257 Analog"},
                                              {"coreaudio_device_transport", "coreaudio_device_type_builtin"}},
                                             {{"_name", "HDMI 0"},
                                              {"coreaudio_output_source", "HDMI 0"},
                                              {"coreaudio_device_transport", "coreaudio_device_type_hdmi"}}})}}})},
      {"/SPCardReaderDataType",
       Json::array({{{"_name", "spcardreader"},
                     {"spcardreader_vendor-id", "0x1217"},
                     {"spcardreader_device-id", "0x8621"},
                     {"_items", Json::array({{{"_name", "SD32G"},
                                              {"spcardreader_card_type", "SD"},
                                              {"spcardreader_card_serialnumber", "0x1234abcd"}}})}}})},
      // The root hub, then its children by name; the key two hubs down.
      {"/SPUSBDataType/0/_name", "xHCI Host Controller"},
      {"/SPUSBDataType/0/_items/0/_name", "USB Device"},
      {"/SPUSBDataType/0/_items/1/_name", "USB2.0 Hub"},
      {"/SPUSBDataType/0/_items/1/_items/0", Json{{"_name", "Fixture Key"},
                                                  {"vendor_id", "0x1050"},
                                                  {"product_id", "0x0407"},
                                                  {"manufacturer", "Key\uFFFD Co"},
                                                  {"location_id", "0x01230000 / 5"},
                                                  {"device_speed", "full_speed"},
                                                  {"built_in", "Yes"}}},
      {"/SPUSBDataType/0/_items/2", Json{{"_name", "Fixture Webcam"},
                                         {"vendor_id", "0x046d"},
                                         {"product_id", "0x0825"},
                                         {"bcd_device", "0.12"},
                                         {"serial_num", "CAM-1"},
                                         {"manufacturer", "Fixture Optics"},
                                         {"location_id", "0x01400000 / 3"},
                                         {"device_speed", "high_speed"}}},
      {"/SPThunderboltDataType",
       Json::array(
           {{{"_name", "Fixture Host"},
             {"device_name_key", "Fixture Host"},
             {"vendor_name_key", "Fixture"},
             {"switch_uid_key", "uid-host"},
             {"route_string_key", "0"},
             {"receptacle_1_tag",
              {{"receptacle_id_key", "1"}, {"receptacle_status_key", "receptacle_no_devices_connected"}}},
             {"receptacle_2_tag", {{"receptacle_id_key", "2"}, {"receptacle_status_key", "receptacle_connected"}}},
             {"_items", Json::array({{{"_name", "Dock"},
                                      {"device_name_key", "Dock"},
                                      {"switch_uid_key", "uid-dock"},
                                      {"route_string_key", "1"},
                                      {"_items", Json::array({{{"_name", "Drive"},
                                                               {"device_name_key", "Drive"},
                                                               {"route_string_key", "301"}}})}}})}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    Json::json_pointer ptr(c.pointer);
    if (c.value.is_null()) {
      EXPECT_FALSE(doc.contains(ptr));
      continue;
    }
    ASSERT_TRUE(doc.contains(ptr));
    EXPECT_EQ(doc[ptr], c.value) << doc[ptr].dump(2);
  }
  EXPECT_EQ(doc["SPStorageDataType"].size(), 2u);
  EXPECT_TRUE(doc["/SPStorageDataType/0/size_in_bytes"_json_pointer].is_number_unsigned());
  EXPECT_TRUE(doc["/SPStorageDataType/0/free_space_in_bytes"_json_pointer].is_number_unsigned());
  EXPECT_EQ(doc["SPUSBDataType"][0]["_items"].size(), 3u);
}

TEST(SystemProfilerStandIn, MachineWithoutDevicesAndArgumentForms) {
  TempDir empty;
  auto doc = profile_json(kTypes, empty.path().string());
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(doc.contains(t) && doc[t].is_array());
    if (t == "SPHardwareDataType")
      EXPECT_EQ(doc[t], zorvik::Json::array({{{"_name", "hardware_overview"}}}));
    else
      EXPECT_TRUE(doc[t].empty());
  }
  // A type asked twice is listed once; types it does not know are left out.
  doc = profile_json({"SPNoSuchDataType", "SPMemoryDataType", "SPMemoryDataType"}, empty.path().string());
  EXPECT_EQ(doc, (zorvik::Json{{"SPMemoryDataType", zorvik::Json::array()}}));
  auto r = run_tool("system_profiler", {"-xml", "SPUSBDataType"}, empty.path().string());
  EXPECT_EQ(r.status, 1);

  // This machine: every type is an array.
  doc = profile_json(kTypes, std::nullopt);
  for (const auto& t : kTypes) EXPECT_TRUE(doc.contains(t) && doc[t].is_array()) << t;
  ASSERT_EQ(doc["SPHardwareDataType"].size(), 1u);
  EXPECT_TRUE(doc["SPHardwareDataType"][0]["physical_memory"].get<std::string>().ends_with(" GB"));
}

TEST(SystemProfilerStandIn, BoardWithoutDmiIsNamedByItsDeviceTree) {
  TempDir root;
  root.write("sys/firmware/devicetree/base/model", std::string("Fixture Board Rev 2\0", 20));
  auto doc = profile_json({"SPHardwareDataType"}, root.path().string());
  EXPECT_EQ(doc["SPHardwareDataType"], zorvik::Json::array({{{"_name", "hardware_overview"},
                                                             {"machine_model", "Fixture Board Rev 2"},
                                                             {"machine_name", "Fixture Board Rev 2"}}}));
  auto r = run_tool("sysctl", {"-n", "hw.model"}, root.path().string());
  EXPECT_EQ(r.out, "Fixture Board Rev 2\n");
}

TEST(SystemProfilerStandIn, TextReports) {
  TempDir root;
  write_device_fixture(root);
  auto r = run_tool("system_profiler", {"SPHardwareDataType", "SPCameraDataType"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Hardware:\n\n    Hardware Overview:\n\n"
            "      Model Name: Fixture Box 9\n"
            "      Processor Name: Fixture CPU @ 2.40GHz\n"
            "      Memory: 16 GB\n"
            "      Serial Number: SER-1\n"
            "Camera:\n\n    Fixture Webcam: Live:\n\n"
            "      Model ID: 0x046d:0x0825\n"
            "      Unique ID: CAM-1\n\n");
  // No camera: nothing at all, so a probe for one fails.
  TempDir empty;
  r = run_tool("system_profiler", {"SPCameraDataType"}, empty.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Below half a gigabyte the memory is told in MB.
  empty.write("proc/meminfo", "MemTotal: 262144 kB\n");
  r = run_tool("system_profiler", {"SPHardwareDataType"}, empty.path().string());
  EXPECT_EQ(r.out, "Hardware:\n\n    Hardware Overview:\n\n      Memory: 256 MB\n");
}

}  // namespace
