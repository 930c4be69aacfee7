// The macOS hardware collector end to end through fake sysctl and
// system_profiler scripts: the rows the facts give alone, the sections of a
// fixture document, the live addresses and location, the merge, and the runs
// that fail, print garbage or never exit.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "inventory/hardware/collect_hw_darwin.hpp"
#include "inventory/hardware/hw_sections.hpp"
#include "inventory/hardware/inventory_hw_rows.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tools.hpp"

namespace zorvik_agent::inventory::hardware {
namespace {

using testing::row_line;
using testing::row_lines;
using zorvik::testing::FakeTools;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

const char* const kAllTypes =
    "-json SPHardwareDataType SPMemoryDataType SPNVMeDataType SPSerialATADataType SPStorageDataType "
    "SPNetworkDataType SPAirPortDataType SPDisplaysDataType SPPowerDataType SPBluetoothDataType SPCameraDataType "
    "SPAudioDataType SPCardReaderDataType SPUSBDataType SPThunderboltDataType";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HwCollector : public ::testing::Test {
 protected:
  HwCollector() {
    env_.set("LC_ALL", "de_DE@euro");
    set_tool_limits_for_test(std::nullopt);
  }
  ~HwCollector() override { set_tool_limits_for_test(std::nullopt); }

  // A sysctl that answers the given names (and logs every name asked) and
  // fails the others, as an Intel Mac does for the perflevels.
  void fake_sysctl(const std::vector<std::pair<std::string, std::string>>& answers) {
    std::string body = "echo \"$2\" >> '" + (dir_ / "sysctl.log").string() + "'\ncase \"$2\" in\n";
    for (const auto& [name, value] : answers) body += "  " + name + ") echo '" + value + "' ;;\n";
    body += "  *) exit 1 ;;\nesac";
    tools_.add("sysctl", body);
  }
  // A system_profiler that records its arguments and prints `document`.
  void fake_profiler(const std::string& document, const std::string& extra = "") {
    auto doc = dir_.write("doc.json", document);
    tools_.add("system_profiler",
               "echo \"$@\" > '" + (dir_ / "args").string() + "'\n" + extra + "cat '" + doc.string() + "'");
  }
  std::string profiler_args() { return read_file(dir_ / "args"); }

  TempDir dir_;
  FakeTools tools_;
  ScopedEnv env_;
};

const std::vector<std::pair<std::string, std::string>> kAppleSilicon = {{"hw.model", "MacBookPro18,3"},
                                                                        {"machdep.cpu.brand_string", "Apple M1 Pro"},
                                                                        {"hw.memsize", "17179869184"},
                                                                        {"hw.ncpu", "10"},
                                                                        {"hw.perflevel0.physicalcpu", "8"},
                                                                        {"hw.perflevel1.physicalcpu", "+2"},
                                                                        {"hw.l2cachesize", "4x"}};

TEST_F(HwCollector, WithoutSystemProfilerTheSysctlRowsAndLocationComeBack) {
  fake_sysctl(kAppleSilicon);
  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(
      row_lines({rows->begin(), rows->begin() + 3}),
      (std::vector<std::string>{
          R"(memory_module|System Memory|memory/system|-|-|-|17179869184|{"type":"unified"})",
          "baseboard|MacBookPro18,3|baseboard/MacBookPro18,3|Apple|MacBookPro18,3|-|-|-",
          R"(cpu|Apple M1 Pro|cpu:0|-|MacBookPro18,3|-|-|{"hw.perflevel0.physicalcpu":8,"hw.perflevel1.physicalcpu":2,"ncpu":10})"}));
  EXPECT_EQ((*rows)[3].kind, "location");
  EXPECT_EQ((*rows)[3].properties->value("locale", ""), "de_DE");
  EXPECT_TRUE(collect_rtc_capture_hardware_darwin(kAt).empty());
  auto sw = collect_virtual_net_software_darwin(kAt);
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(sw.error().message(), "system_profiler -json SPNetworkDataType");
  // Thirteen reads, one process each, in a fixed order.
  EXPECT_EQ(read_file(dir_ / "sysctl.log"),
            "hw.model\nmachdep.cpu.brand_string\nhw.memsize\nhw.ncpu\nhw.l2cachesize\nhw.l3cachesize\n"
            "machdep.cpu.core_count\nhw.perflevel0.physicalcpu\nhw.perflevel0.logicalcpu\n"
            "hw.perflevel1.physicalcpu\nhw.perflevel1.logicalcpu\nhw.perflevel0.l2cachesize\n"
            "hw.perflevel1.l2cachesize\n");
}

TEST_F(HwCollector, SysctlFactsDecideMemoryTypeAndCpuName) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::string> rows;  // without the location row
  };
  const Case cases[] = {
      {"an Intel brand on a Mac model: no unified memory",
       {{"hw.model", "MacBookPro16,1"}, {"machdep.cpu.brand_string", "Intel(R) Core(TM) i9"}, {"hw.memsize", "8"}},
       {"memory_module|System Memory|memory/system|-|-|-|8|-",
        "baseboard|MacBookPro16,1|baseboard/MacBookPro16,1|Apple|MacBookPro16,1|-|-|-",
        "cpu|Intel(R) Core(TM) i9|cpu:0|-|MacBookPro16,1|-|-|-"}},
      {"no brand but a CPU count: a CPU row named CPU",
       {{"hw.ncpu", "4"}, {"hw.memsize", "-1x"}},
       {R"(cpu|CPU|cpu:0|-|-|-|-|{"ncpu":4})"}},
      {"neither brand nor count: no CPU row", {{"hw.l3cachesize", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_sysctl(c.answers);
    auto rows = collect_hardware_darwin(kAt);
    ASSERT_TRUE(rows.has_value());
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ(rows->back().kind, "location");
    rows->pop_back();
    EXPECT_EQ(row_lines(*rows), c.rows);
  }
}

TEST_F(HwCollector, DocumentSectionsLiveAddressesAndMerge) {
  fake_sysctl({{"hw.model", "MacBookPro18,3"}, {"machdep.cpu.brand_string", "Apple M1 Pro"}, {"hw.ncpu", "10"}});
  fake_profiler(R"({
    "SPHardwareDataType":[
      {"chip_type":"Apple M1 Pro","machine_model":"MacBookPro18,3","machine_name":"MacBook Pro",
       "serial_number":"C02X","physical_memory":"1.5 TB","boot_rom_version":"10151","number_processors":"proc 10:8:2"},
      {"chip_type":"Apple M2","serial_number":"C02X","physical_memory":"8","platform_UUID":"U-1"}],
    "SPMemoryDataType":[{"dimm_type":"LPDDR5","dimm_manufacturer":"Samsung"}],
    "SPNVMeDataType":{"not":"an array"},
    "SPNetworkDataType":[{"_name":"Loopback","interface":"lo","type":"Ethernet","MAC Address":"02:00:00:00:00:01"}],
    "SPAirPortDataType":[{"spairport_airport_interfaces":[{"_name":"en1","spairport_wireless_country_code":"nz"}]}],
    "SPUSBDataType":[{"_name":"Keyboard","vendor_id":"0x05ac","product_id":"0x8104"}]
  })");
  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(profiler_args(), std::string(kAllTypes) + "\n");
  std::vector<std::string> lines = row_lines(*rows);
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 5),
      (std::vector<std::string>{
          "baseboard|MacBookPro18,3|baseboard/MacBookPro18,3|Apple|MacBookPro18,3|-|-|-",
          R"(cpu|Apple M1 Pro|cpu:0|Apple|MacBookPro18,3|-|-|{"ncpu":10,"number_processors":"proc 10:8:2"})",
          R"(memory_module|System Memory|memory/system|Samsung|-|-|1649267441664|{"dimm_type":"LPDDR5","type":"unified"})",
          "chassis|MacBookPro18,3|C02X|Apple|MacBookPro18,3|-|-|-",
          "firmware|Boot ROM|firmware/boot_rom|Apple|-|10151|-|-"}));
  // The loopback service takes its live addresses by interface name.
  const HardwareRow& lo = (*rows)[5];
  EXPECT_EQ(lo.identifier, "02:00:00:00:00:01");
  ASSERT_TRUE(lo.properties);
  auto addrs = lo.properties->at("ip_addresses").get<std::vector<std::string>>();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
  ASSERT_TRUE(lo.version);
  EXPECT_NE(lo.version->find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(row_line((*rows)[6]),
            R"(network_interface|Wi-Fi Card|wifi_card/0|-|-|-|-|{"country_code":"nz","interface":"en1"})");
  EXPECT_EQ(row_line((*rows)[7]),
            R"(usb_device|Keyboard|0x05ac:0x8104|0x05ac|Keyboard|-|-|{"product_id":"0x8104","vendor_id":"0x05ac"})");
  EXPECT_EQ((*rows)[8].kind, "location");
  EXPECT_EQ((*rows)[8].properties->value("wifi_country_code", ""), "NZ");
}

TEST_F(HwCollector, FailedProfilerRunsLeaveTheSysctlRows) {
  struct Case {
    const char* label;
    std::string script;
  };
  const Case cases[] = {
      {"exits unsuccessfully", "echo '{}'; exit 3"},
      {"prints no JSON", "echo 'SPHardwareDataType:'"},
      {"killed by a signal", "kill -9 $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_sysctl(kAppleSilicon);
    tools_.add("system_profiler", c.script);
    auto rows = collect_hardware_darwin(kAt);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[2].name, "Apple M1 Pro");
    EXPECT_TRUE(collect_rtc_capture_hardware_darwin(kAt).empty());
    auto sw = collect_virtual_net_software_darwin(kAt);
    ASSERT_FALSE(sw.has_value());
  }
  tools_.add("system_profiler", "exit 1");
  EXPECT_EQ(collect_virtual_net_software_darwin(kAt).error().render(), "system_profiler SPNetworkDataType failed");
  tools_.add("system_profiler", "echo '[1,'");
  EXPECT_EQ(collect_virtual_net_software_darwin(kAt).error().message(), "parse system_profiler SPNetworkDataType json");
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a reaper that is not us.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(HwCollector, ProfilerThatNeverExitsIsKilledWithItsGroup) {
  fake_sysctl(kAppleSilicon);
  auto pidfile = dir_ / "child.pid";
  // The child the script leaves behind holds the output pipe open too.
  tools_.add("system_profiler", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nwait");
  ToolLimits limits;
  limits.system_profiler = std::chrono::milliseconds(1500);
  set_tool_limits_for_test(limits);
  auto rows = collect_hardware_darwin(kAt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);  // memory, baseboard, sysctl CPU, location
  EXPECT_EQ((*rows)[2].kind, "cpu");
  EXPECT_EQ((*rows)[3].kind, "location");
  const std::string pid_text = read_file(pidfile);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(zorvik::testing::eventually([&] { return process_gone(pid); })) << "sleep " << pid << " survived";
}

TEST_F(HwCollector, CaptureHardwareAsksForCamerasAndAudioOnly) {
  fake_profiler(R"({
    "SPCameraDataType":[{"_name":"FaceTime HD Camera","spcamera_unique-id":" CAM-1 "}],
    "SPAudioDataType":[{"_items":[{"_name":"MacBook Pro Microphone","coreaudio_device_input":1}]}],
    "SPUSBDataType":[{"_name":"Keyboard"}]
  })");
  auto rows = collect_rtc_capture_hardware_darwin(kAt);
  EXPECT_EQ(profiler_args(), "-json SPCameraDataType SPAudioDataType\n");
  EXPECT_EQ(
      row_lines(rows),
      (std::vector<std::string>{
          "camera|FaceTime HD Camera|CAM-1|-|-|-|-|-",
          R"(audio_device|MacBook Pro Microphone|MacBook Pro Microphone:/0|-|-|-|-|{"channels":1,"direction":"input"})"}));
}

TEST_F(HwCollector, VirtualNetworkServicesBecomeSoftwareRows) {
  fake_profiler(R"({"SPNetworkDataType":[
    {"_name":"Ethernet","interface":"en0","type":"Ethernet","Ethernet":{"MAC Address":"aa:bb:cc:dd:ee:ff"}},
    {"_name":"VLAN 10","interface":"vlan0","type":"Ethernet","MAC Address":"11:22:33:44:55:66"},
    {"_name":"Tailscale","interface":"utun4"},
    {"interface":"ppp0","type":"PPP"}]})");
  auto rows = collect_virtual_net_software_darwin(kAt);
  ASSERT_TRUE(rows.has_value()) << rows.error().render();
  EXPECT_EQ(profiler_args(), "-json SPNetworkDataType\n");
  std::vector<std::string> names;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.kind, "driver");
    EXPECT_EQ(r.source, "sysext");
    EXPECT_EQ(r.collected_at, kAt);
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"VLAN 10 (virtual network adapter: vlan, mac 11:22:33:44:55:66)",
                                             "Tailscale (virtual network adapter: virtual)",
                                             "ppp0 (virtual network adapter: PPP)"}));
}

TEST(HwCollectorParts, MemorySizeText) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"16 GB", 17179869184},
      {"512 MB", 536870912},
      {"1.5 TB", 1649267441664},
      {"8", 8589934592},
      {" 4\u00a0kb ", 4096},
      {"2 XB", 2147483648},
      {"1 B", 1},
      {"abc GB", std::nullopt},
      {"", std::nullopt},
      {"1e30 TB", std::numeric_limits<std::int64_t>::max()},
      {"-1e30 TB", std::numeric_limits<std::int64_t>::min()},
      {"nan GB", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(memory_size_bytes(text), want) << text;
}

TEST(HwCollectorParts, MergeFoldsLaterRowsIntoTheFirstOfTheirKey) {
  auto row = [](std::string kind, std::string name, std::string id, std::optional<std::string> vendor,
                std::optional<std::int64_t> capacity, std::optional<zorvik::Json> props) {
    return hw_row(kind, name, std::move(id), std::move(vendor), std::nullopt, std::nullopt, capacity, std::move(props),
                  kAt);
  };
  auto merged = merge_rows({
      row("cpu", "CPU", "cpu:0", std::nullopt, std::nullopt, std::nullopt),
      row("memory_module", "System Memory", "memory/system", std::nullopt, 1, zorvik::Json{{"a", 1}}),
      row("cpu", "Apple M1", "cpu:0", "Apple", std::nullopt, zorvik::Json{{"x", 1}}),
      row("memory_module", "Other", "memory/system", "V", 2, zorvik::Json{{"a", 2}, {"b", 3}}),
      row("cpu", "Apple M2", "cpu:0", "Other", std::nullopt, zorvik::Json::array()),
      row("chassis", "Mac", "cpu:0", std::nullopt, std::nullopt, std::nullopt),
      row("memory_module", "System Memory", "Memory/system", std::nullopt, 3, std::nullopt),
  });
  EXPECT_EQ(row_lines(merged), (std::vector<std::string>{
                                   R"(cpu|Apple M1|cpu:0|Apple|-|-|-|{"x":1})",
                                   R"(memory_module|System Memory|memory/system|V|-|-|1|{"a":1,"b":3})",
                                   "chassis|Mac|cpu:0|-|-|-|-|-",
                                   "memory_module|System Memory|Memory/system|-|-|-|3|-",
                               }));
}

}  // namespace
}  // namespace zorvik_agent::inventory::hardware
