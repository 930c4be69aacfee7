// The macOS hardware collector: sysctl facts, the system_profiler run and its
// sections, the live addresses and location, and the merge.

#include "inventory/hardware/collect_hw_darwin.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/text.hpp"
#include "inventory/hardware/hw_sections.hpp"
#include "inventory/portable/collect_hw_linux.hpp"
#include "inventory/portable/collect_location.hpp"
#include "inventory/portable/net_addrs.hpp"
#include "inventory/reports/digests.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"
#include "platform/tool_runner.hpp"

namespace zorvik_agent::inventory::hardware {

namespace platform = zorvik_core::platform;

namespace {

zorvik_core::platform::ToolLimitsSetting<ToolLimits> limits_setting;

platform::ToolCommand tool_with_limit(std::string_view name, std::chrono::milliseconds limit) {
  platform::ToolCommand cmd = platform::host_tools::tool(name);
  cmd.limit = limit;
  return cmd;
}

// One system_profiler run parsed whole; `what` names it in errors ("" for
// the full run, else the data types).
zorvik::Result<Json> run_system_profiler(const std::vector<std::string>& args, std::string_view what,
                                         std::chrono::milliseconds limit) {
  const std::string suffix = what.empty() ? "" : fmt::format(" {}", what);
  auto run = platform::run_tool_captured(tool_with_limit("system_profiler", limit), args);
  if (!run) return zorvik::fail(std::move(run.error()).context(fmt::format("system_profiler -json{}", suffix)));
  if (!run->succeeded()) return zorvik::fail(fmt::format("system_profiler{} failed", suffix));
  Json doc = zorvik::parse_json_loose(run->out);
  if (doc.is_discarded())
    return zorvik::fail(zorvik::Error("invalid JSON").context(fmt::format("parse system_profiler{} json", suffix)));
  return doc;
}

const Json* section(const Json& document, std::string_view key) {
  const Json* v = zorvik::json_member(document, key);
  return v && v->is_array() ? v : nullptr;
}

void append(std::vector<HardwareRow>& rows, std::vector<HardwareRow> more) {
  std::move(more.begin(), more.end(), std::back_inserter(rows));
}

HardwareRow memory_row(std::int64_t capacity, std::optional<Json> properties, std::string_view collected_at) {
  return hw_row("memory_module", "System Memory", normalize_identifier(std::nullopt, "memory", "system"), std::nullopt,
                std::nullopt, std::nullopt, capacity, std::move(properties), collected_at);
}

// Whether the code point at `p` (length `n`) is white space.
bool space_at(std::string_view text, std::size_t p, std::size_t n) {
  return zorvik::trim(text.substr(p, n)).empty();
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::uint32_t cp = 0;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t n = zorvik::utf8_seq(text, p, cp);
    if (n == 0) n = 1;
    if (space_at(text, p, n)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, p - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = p;
    }
    p += n;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// SPHardwareDataType: cpu, memory, chassis and firmware rows; true when a CPU row was made.
bool apply_hardware_section(const Json& list, const SysctlFacts& facts, std::vector<HardwareRow>& rows,
                            std::string_view collected_at) {
  bool made_cpu = false;
  for (const Json& element : list) {
    auto serial = str_field(element, {"serial_number", "sp_serial_number"});
    auto model = str_field(element, {"machine_model", "model_name", "machine_name", "_name"});
    auto chip = str_field(element, {"chip_type", "cpu_type"});
    auto memory = str_field(element, {"physical_memory"});
    auto uuid = str_field(element, {"platform_UUID", "platform_uuid"});
    if (chip) {
      Json props = sysctl_cpu_props(facts);
      if (auto n = str_field(element, {"number_processors"})) props["number_processors"] = *n;
      std::optional<Json> properties;
      if (!props.empty()) properties = std::move(props);
      rows.push_back(hw_row("cpu", *chip, "cpu:0", "Apple", model, std::nullopt, std::nullopt, std::move(properties),
                            collected_at));
      made_cpu = true;
    }
    if (memory) {
      if (auto size = memory_size_bytes(*memory))
        rows.push_back(memory_row(*size, Json{{"type", "unified"}}, collected_at));
    }
    if (model || serial || uuid) {
      const auto& raw = serial ? serial : uuid;
      rows.push_back(hw_row("chassis", model.value_or("Mac"), normalize_identifier(opt_view(raw), "chassis", "0"),
                            "Apple", model, std::nullopt, std::nullopt, std::nullopt, collected_at));
    }
    if (auto rom = str_field(element, {"boot_rom_version"})) {
      rows.push_back(hw_row("firmware", "Boot ROM", normalize_identifier(std::nullopt, "firmware", "boot_rom"), "Apple",
                            std::nullopt, std::move(rom), std::nullopt, std::nullopt, collected_at));
    }
  }
  return made_cpu;
}

// SPMemoryDataType enriches the first memory row: the modules, or the unified type and vendor.
void apply_memory_section(const Json& list, std::vector<HardwareRow>& rows) {
  auto row = std::find_if(rows.begin(), rows.end(), [](const HardwareRow& r) { return r.kind == "memory_module"; });
  if (row == rows.end()) return;
  Json map = row->properties && row->properties->is_object() ? std::move(*row->properties) : Json::object();
  for (const Json& element : list) {
    if (const Json* items = zorvik::json_member(element, "_items")) {
      if (!items->is_array()) continue;
      Json dimms = Json::array();
      std::int64_t index = 0;
      for (const Json& module : *items) {
        Json dimm = Json::object();
        dimm["index"] = index++;
        auto put = [&](const char* key, std::initializer_list<std::string_view> keys) {
          if (auto v = str_field(module, keys)) dimm[key] = *v;
        };
        put("size", {"dimm_size", "size"});
        put("speed", {"dimm_speed", "speed"});
        put("manufacturer", {"dimm_manufacturer", "manufacturer"});
        put("part_number", {"dimm_part_number", "part_number"});
        put("bank", {"_name", "dimm_status"});
        dimms.push_back(std::move(dimm));
      }
      if (!dimms.empty()) {
        map["type"] = "dimm";
        map["dimms"] = std::move(dimms);
      }
    } else {
      if (auto type = str_field(element, {"dimm_type"})) {
        map["dimm_type"] = *type;
        map["type"] = "unified";
      }
      if (auto maker = str_field(element, {"dimm_manufacturer"})) row->vendor = std::move(maker);
    }
  }
  if (map.empty())
    row->properties.reset();
  else
    row->properties = std::move(map);
}

void fold_into(HardwareRow& earlier, HardwareRow& later) {
  if (!earlier.vendor) earlier.vendor = std::move(later.vendor);
  if (!earlier.model) earlier.model = std::move(later.model);
  if (!earlier.version) earlier.version = std::move(later.version);
  if (!earlier.capacity) earlier.capacity = later.capacity;
  if (earlier.name == "CPU" && later.name != "CPU") earlier.name = std::move(later.name);
  if (!earlier.properties) {
    earlier.properties = std::move(later.properties);
  } else if (later.properties && earlier.properties->is_object() && later.properties->is_object()) {
    for (auto& [key, value] : later.properties->items())
      if (!earlier.properties->contains(key)) (*earlier.properties)[key] = std::move(value);
  }
}

}  // namespace

ToolLimits tool_limits() {
  return limits_setting.get();
}

void set_tool_limits_for_test(std::optional<ToolLimits> limits) {
  limits_setting.set_for_test(limits);
}

zorvik::Result<std::string> sysctl_n(std::string_view name) {
  auto run = platform::run_tool_captured(tool_with_limit("sysctl", tool_limits().sysctl), {"-n", std::string(name)});
  if (!run) return zorvik::fail(std::move(run.error()).context(fmt::format("sysctl -n {}", name)));
  if (!run->succeeded()) return zorvik::fail(fmt::format("sysctl -n {} failed", name));
  return std::string(zorvik::trim(platform::utf8_lossy(run->out)));
}

std::optional<std::int64_t> sysctl_parse_i64(std::string_view name) {
  auto text = sysctl_n(name);
  if (!text) return std::nullopt;
  return parse_i64_strict(*text);
}

SysctlFacts read_sysctl_facts() {
  SysctlFacts f;
  f.model = sysctl_n("hw.model").value_or("");
  f.brand = sysctl_n("machdep.cpu.brand_string").value_or("");
  f.memsize = sysctl_parse_i64("hw.memsize");
  f.ncpu = sysctl_parse_i64("hw.ncpu");
  f.l2cachesize = sysctl_parse_i64("hw.l2cachesize");
  f.l3cachesize = sysctl_parse_i64("hw.l3cachesize");
  f.core_count = sysctl_parse_i64("machdep.cpu.core_count");
  for (const char* name : {"hw.perflevel0.physicalcpu", "hw.perflevel0.logicalcpu", "hw.perflevel1.physicalcpu",
                           "hw.perflevel1.logicalcpu", "hw.perflevel0.l2cachesize", "hw.perflevel1.l2cachesize"}) {
    if (auto v = sysctl_parse_i64(name)) f.extra[name] = *v;
  }
  return f;
}

Json sysctl_cpu_props(const SysctlFacts& facts) {
  Json props = Json::object();
  if (facts.ncpu) props["ncpu"] = *facts.ncpu;
  if (facts.l2cachesize) props["hw.l2cachesize"] = *facts.l2cachesize;
  if (facts.l3cachesize) props["hw.l3cachesize"] = *facts.l3cachesize;
  if (facts.core_count) props["machdep.cpu.core_count"] = *facts.core_count;
  for (const auto& [name, value] : facts.extra) props[name] = value;
  return props;
}

std::optional<HardwareRow> cpu_row_from_sysctl(const SysctlFacts& facts, std::string_view collected_at) {
  std::string name;
  if (!facts.brand.empty())
    name = facts.brand;
  else if (facts.ncpu)
    name = "CPU";
  else
    return std::nullopt;
  std::optional<std::string> model;
  if (auto m = zorvik::trim(facts.model); !m.empty()) model = std::string(m);
  std::optional<Json> properties;
  if (Json props = sysctl_cpu_props(facts); !props.empty()) properties = std::move(props);
  return hw_row("cpu", name, "cpu:0", std::nullopt, std::move(model), std::nullopt, std::nullopt, std::move(properties),
                collected_at);
}

std::optional<std::int64_t> memory_size_bytes(std::string_view text) {
  auto pieces = split_white(text);
  if (pieces.empty()) return std::nullopt;
  std::string_view number = pieces[0];
  if (number.starts_with('+')) number.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  static const std::unordered_map<std::string, double> factors = {
      {"B", 1.0}, {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}, {"TB", 1099511627776.0}};
  double factor = 1073741824.0;
  if (pieces.size() > 1) {
    std::string unit(pieces[1]);
    for (char& c : unit)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (auto it = factors.find(unit); it != factors.end()) factor = it->second;
  }
  double bytes = std::trunc(value * factor);
  if (std::isnan(bytes)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (bytes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (bytes <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);
}

void apply_system_profiler(const Json& document, const SysctlFacts& facts, std::vector<HardwareRow>& rows,
                           std::string_view collected_at) {
  bool made_cpu = false;
  if (const Json* hw = section(document, "SPHardwareDataType"))
    made_cpu = apply_hardware_section(*hw, facts, rows, collected_at);
  if (!made_cpu) {
    if (auto cpu = cpu_row_from_sysctl(facts, collected_at)) rows.push_back(std::move(*cpu));
  }
  if (const Json* mem = section(document, "SPMemoryDataType")) apply_memory_section(*mem, rows);
  if (const Json* s = section(document, "SPNVMeDataType")) append(rows, rows_from_sp_nvme(*s, collected_at));
  if (const Json* s = section(document, "SPSerialATADataType")) append(rows, rows_from_sp_sata(*s, collected_at));
  if (const Json* s = section(document, "SPStorageDataType")) append(rows, rows_from_sp_storage(*s, collected_at));
  if (const Json* s = section(document, "SPNetworkDataType")) append(rows, rows_from_sp_network(*s, collected_at));
  if (const Json* s = section(document, "SPAirPortDataType")) apply_sp_airport(*s, rows, collected_at);
  if (const Json* s = section(document, "SPDisplaysDataType")) append(rows, rows_from_sp_displays(*s, collected_at));
  if (const Json* s = section(document, "SPPowerDataType")) append(rows, rows_from_sp_power(*s, collected_at));
  if (const Json* s = section(document, "SPBluetoothDataType")) append(rows, rows_from_sp_bluetooth(*s, collected_at));
  if (const Json* s = section(document, "SPCameraDataType")) append(rows, rows_from_sp_camera(*s, collected_at));
  if (const Json* s = section(document, "SPAudioDataType")) append(rows, rows_from_sp_audio(*s, collected_at));
  if (const Json* s = section(document, "SPCardReaderDataType"))
    append(rows, rows_from_sp_card_reader(*s, collected_at));
  if (const Json* s = section(document, "SPUSBDataType")) {
    std::uint64_t counter = 0;
    walk_usb_tree(*s, rows, counter, collected_at);
  }
  if (const Json* s = section(document, "SPThunderboltDataType"))
    append(rows, rows_from_sp_thunderbolt(*s, collected_at));
}

std::vector<HardwareRow> merge_rows(std::vector<HardwareRow> rows) {
  std::vector<HardwareRow> merged;
  merged.reserve(rows.size());
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  for (HardwareRow& row : rows) {
    auto [it, fresh] = seen.try_emplace({row.kind, row.identifier}, merged.size());
    if (fresh)
      merged.push_back(std::move(row));
    else
      fold_into(merged[it->second], row);
  }
  return merged;
}

zorvik::Result<std::vector<HardwareRow>> collect_hardware_darwin(std::string_view collected_at) {
  const ToolLimits limits = tool_limits();
  SysctlFacts facts = read_sysctl_facts();
  std::vector<HardwareRow> rows;
  if (facts.memsize) {
    std::optional<Json> props;
    if (facts.model.starts_with("Mac") && zorvik::ascii_lower(facts.brand).find("intel") == std::string::npos)
      props = Json{{"type", "unified"}};
    rows.push_back(memory_row(*facts.memsize, std::move(props), collected_at));
  }
  if (!facts.model.empty()) {
    rows.push_back(hw_row("baseboard", facts.model, normalize_identifier(std::nullopt, "baseboard", facts.model),
                          "Apple", facts.model, std::nullopt, std::nullopt, std::nullopt, collected_at));
  }
  auto document = run_system_profiler(
      {"-json", "SPHardwareDataType", "SPMemoryDataType", "SPNVMeDataType", "SPSerialATADataType", "SPStorageDataType",
       "SPNetworkDataType", "SPAirPortDataType", "SPDisplaysDataType", "SPPowerDataType", "SPBluetoothDataType",
       "SPCameraDataType", "SPAudioDataType", "SPCardReaderDataType", "SPUSBDataType", "SPThunderboltDataType"},
      "", limits.system_profiler);
  if (document) {
    apply_system_profiler(*document, facts, rows, collected_at);
  } else if (auto cpu = cpu_row_from_sysctl(facts, collected_at)) {
    rows.push_back(std::move(*cpu));
  }
  portable::net_addrs::apply_addrs_by_iface_name(rows, portable::net_addrs::live_addrs_by_iface());
  if (auto location = portable::collect_location::collect_location(rows, collected_at))
    rows.push_back(std::move(*location));
  return merge_rows(std::move(rows));
}

std::vector<HardwareRow> collect_rtc_capture_hardware_darwin(std::string_view collected_at) {
  auto document = run_system_profiler({"-json", "SPCameraDataType", "SPAudioDataType"},
                                      "SPCameraDataType SPAudioDataType", tool_limits().system_profiler_narrow);
  std::vector<HardwareRow> rows;
  if (!document) return rows;
  if (const Json* s = section(*document, "SPCameraDataType")) append(rows, rows_from_sp_camera(*s, collected_at));
  if (const Json* s = section(*document, "SPAudioDataType")) append(rows, rows_from_sp_audio(*s, collected_at));
  return rows;
}

zorvik::Result<std::vector<InventoryRow>> collect_virtual_net_software_darwin(std::string_view collected_at) {
  Json document = ZV_TRY(
      run_system_profiler({"-json", "SPNetworkDataType"}, "SPNetworkDataType", tool_limits().system_profiler_narrow));
  std::vector<InventoryRow> rows;
  const Json* list = section(document, "SPNetworkDataType");
  if (!list) return rows;
  for (const Json& service : *list) {
    std::string name = str_field(service, {"_name", "interface"}).value_or("netif");
    std::string interface = str_field(service, {"interface"}).value_or(name);
    auto mac = service_mac(service);
    auto type = str_field(service, {"type", "hardware", "spnetwork_interface"});
    auto mac_view = opt_view(mac);
    auto type_view = opt_view(type);
    std::string kind_word;
    if (is_vlan_service(type_view, name))
      kind_word = "vlan";
    else if (is_virtual_nic(mac_view, type_view, interface, name))
      kind_word = type.value_or("virtual");
    else
      continue;
    rows.push_back(
        virtual_network_software_row("sysext", name, std::nullopt, mac_view, std::nullopt, kind_word, collected_at));
  }
  return rows;
}

}  // namespace zorvik_agent::inventory::hardware
