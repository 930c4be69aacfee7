// The macOS hardware inventory's mapping of a 5 MB system_profiler document
// into merged rows, beside `jq -c .` of the same document. Ours: the fake
// system_profiler (a script that cats the document) started through the tool
// runner, the whole output parsed, every section mapped and the rows merged.
// The peer: jq started on the same file, parsing it and writing it compact to
// /dev/null. A third measure is the whole collection, with a fake sysctl that
// answers the thirteen reads and the live addresses and location added.
// Files live in $ZORVIK_BENCH_DIR (default /var/tmp) and are removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/hardware/collect_hw_darwin.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace {

using namespace zorvik_agent::inventory::hardware;
using zorvik::Json;
namespace fs = std::filesystem;

constexpr std::size_t kTargetBytes = 5 * 1024 * 1024;
constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "inventory_hw_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path bench_dir() {
  const char* d = std::getenv("ZORVIK_BENCH_DIR");
  fs::path base = d && *d ? d : "/var/tmp";
  fs::path dir = base / ("inventory_hw_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms(0755));
}

// A large Mac: many USB devices in hubs, volumes, network services, audio
// and Bluetooth devices, until the pretty-printed document passes 5 MB.
std::string make_document() {
  Json doc = Json::object();
  doc["SPHardwareDataType"] = Json::array({{{"chip_type", "Apple M2 Max"},
                                            {"machine_model", "Mac14,6"},
                                            {"serial_number", "C02XYZ"},
                                            {"physical_memory", "96 GB"},
                                            {"boot_rom_version", "10151.41.12"},
                                            {"number_processors", "proc 12:8:4"}}});
  doc["SPMemoryDataType"] = Json::array({{{"dimm_type", "LPDDR5"}, {"dimm_manufacturer", "Micron"}}});
  for (const char* key :
       {"SPUSBDataType", "SPStorageDataType", "SPNetworkDataType", "SPNVMeDataType", "SPThunderboltDataType"})
    doc[key] = Json::array();
  doc["SPAudioDataType"] = Json::array({{{"_items", Json::array()}}});
  doc["SPBluetoothDataType"] = Json::array({{{"controller_properties", {{"controller_address", "AA:BB:CC:DD:EE:FF"}}},
                                             {"device_connected", Json::array()}}});
  doc["SPDisplaysDataType"] = Json::array(
      {{{"sppci_model", "Apple M2 Max"}, {"sppci_vendor", "sppci_vendor_Apple"}, {"spdisplays_ndrvs", Json::array()}}});
  Json& audio = doc["SPAudioDataType"][0]["_items"];
  Json& bt_devices = doc["SPBluetoothDataType"][0]["device_connected"];
  Json& ndrvs = doc["SPDisplaysDataType"][0]["spdisplays_ndrvs"];
  for (int i = 0;; ++i) {
    const std::string n = std::to_string(i);
    Json hub = {{"_name", "USB3 Gen2 Hub " + n},
                {"vendor_id", "0x2109"},
                {"product_id", "0x0822"},
                {"location_id", "0x0" + n + "100000 / 1"},
                {"_items", Json::array()}};
    for (int k = 0; k < 4; ++k) {
      const std::string m = n + "-" + std::to_string(k);
      hub["_items"].push_back({{"_name", "USB Device " + m},
                               {"vendor_id", "0x05ac"},
                               {"product_id", "0x" + std::to_string(8000 + k)},
                               {"serial_num", "SN" + m},
                               {"manufacturer", "Vendor " + m},
                               {"bcd_device", "1." + std::to_string(k)},
                               {"device_speed", "up_to_480_mb_per_sec"},
                               {"location_id", "0x0" + n + std::to_string(k) + "00000 / 2"},
                               {"built_in", "No"}});
    }
    doc["SPUSBDataType"].push_back(std::move(hub));
    doc["SPStorageDataType"].push_back(
        {{"_name", "Volume " + n},
         {"mount_point", "/Volumes/V" + n},
         {"writable", "yes"},
         {"file_system", "APFS"},
         {"size_in_bytes", 994662584320LL + i},
         {"free_space_in_bytes", 500000000000LL + i},
         {"volume_uuid", "9A4E3C2B-0000-4000-8000-" + n},
         {"physical_drive",
          {{"device_name", "APPLE SSD AP1024Z"}, {"is_internal_disk", "yes"}, {"protocol", "Apple Fabric"}}}});
    doc["SPNetworkDataType"].push_back(
        {{"_name", "Service " + n},
         {"interface", "en" + n},
         {"type", "Ethernet"},
         {"Ethernet", {{"MAC Address", "aa:bb:cc:" + std::to_string(i % 100) + ":00:" + std::to_string(i % 97)}}},
         {"IPv4 Addresses", Json::array({"10.0." + std::to_string(i % 250) + ".1"})},
         {"IPv6 Addresses", Json::array({"fe80::" + n})}});
    audio.push_back({{"_name", "Audio Device " + n},
                     {"coreaudio_device_input", 2},
                     {"coreaudio_device_manufacturer", "Maker " + n},
                     {"coreaudio_device_srate", 48000},
                     {"coreaudio_device_transport", "coreaudio_device_type_usb"}});
    bt_devices.push_back({{"Headset " + n,
                           {{"device_address", "11:22:33:44:" + std::to_string(i % 100) + ":" + n},
                            {"device_vendorID", "0x004C"},
                            {"device_minorType", "Headphones"},
                            {"device_productID", "0x200E"},
                            {"device_firmwareVersion", "6.1." + n}}}});
    doc["SPNVMeDataType"].push_back({{"_items", Json::array({{{"_name", "Disk " + n},
                                                              {"device_model", "APPLE SSD AP1024Z"},
                                                              {"device_serial", "S" + n},
                                                              {"size_in_bytes", 1000555581440LL},
                                                              {"bsd_name", "disk" + n},
                                                              {"smart_status", "Verified"}}})}});
    ndrvs.push_back({{"_name", "Display " + n},
                     {"_spdisplays_display-serial-number", "DS" + n},
                     {"_spdisplays_resolution", "2560 x 1440 @ 60.00Hz"},
                     {"spdisplays_connection_type", "spdisplays_displayport_dongletype_dp"}});
    doc["SPThunderboltDataType"].push_back({{"_name", "Dock " + n},
                                            {"switch_uid_key", "0x05AC" + n},
                                            {"route_string_key", n},
                                            {"receptacle_1_tag",
                                             {{"current_speed_key", "Up to 40 Gb/s"},
                                              {"receptacle_id_key", "1"},
                                              {"receptacle_status_key", "receptacle_connected"}}}});
    if (i % 64 == 63 && doc.dump(2).size() >= kTargetBytes) break;
  }
  return doc.dump(2);
}

struct Fixture {
  fs::path dir = bench_dir();
  fs::path doc = dir / "system_profiler.json";
  std::size_t doc_bytes = 0;

  Fixture() {
    std::string text = make_document();
    doc_bytes = text.size();
    write_file(doc, text);
    write_file(dir / "system_profiler", "#!/bin/sh\nexec cat '" + doc.string() + "'\n", true);
    write_file(dir / "sysctl",
               "#!/bin/sh\ncase \"$2\" in\n  hw.model) echo Mac14,6 ;;\n  machdep.cpu.brand_string) echo 'Apple M2 "
               "Max' ;;\n  hw.memsize) echo 103079215104 ;;\n  hw.ncpu) echo 12 ;;\n  *) exit 1 ;;\nesac\n",
               true);
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(dir);
    // Warm the page cache.
    std::ifstream(doc, std::ios::binary).ignore(std::numeric_limits<std::streamsize>::max());
  }
  ~Fixture() {
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ProfilerDocumentToMergedRows(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows_made = 0;
  for (auto _ : state) {
    auto run = zorvik_core::platform::run_tool_captured(zorvik_core::platform::host_tools::tool("system_profiler"),
                                                        {"-json", "SPHardwareDataType"});
    if (!run || !run->succeeded()) die("fake system_profiler failed");
    Json doc = Json::parse(run->out, nullptr, false);
    if (doc.is_discarded()) die("fixture is not JSON");
    std::vector<zorvik_agent::inventory::HardwareRow> rows;
    apply_system_profiler(doc, SysctlFacts{}, rows, kAt);
    rows = merge_rows(std::move(rows));
    rows_made = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows_made);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.doc_bytes));
}
BENCHMARK(BM_ProfilerDocumentToMergedRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqCompact(benchmark::State& state) {
  auto& f = fixture();
  const std::string jq = "/usr/bin/jq";
  for (auto _ : state) {
    std::vector<std::string> args = {jq, "-c", ".", f.doc.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, jq.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start jq");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("jq failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.doc_bytes));
}
BENCHMARK(BM_JqCompact)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeCollection(benchmark::State& state) {
  fixture();
  std::size_t rows_made = 0;
  for (auto _ : state) {
    auto rows = collect_hardware_darwin(kAt);
    rows_made = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows_made);
}
BENCHMARK(BM_WholeCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "document: %zu bytes\n", fixture().doc_bytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  return 0;
}
