#pragma once
// The macOS hardware inventory: kernel facts through `sysctl -n`, one
// `system_profiler -json` run over fifteen data types, then the live
// interface addresses and the location row, merged by (kind, identifier).
// Every tool runs under a time limit and is killed with its process group
// when it passes it; a failed or timed-out run only leaves its rows out.
// Nothing here logs.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::hardware {

// How long each tool may run.
struct ToolLimits {
  std::chrono::milliseconds sysctl{std::chrono::seconds(10)};
  // The full fifteen-type run.
  std::chrono::milliseconds system_profiler{std::chrono::minutes(5)};
  // The narrow runs: the capture hardware, the network services.
  std::chrono::milliseconds system_profiler_narrow{std::chrono::minutes(2)};
};
ToolLimits tool_limits();
// Tests shorten the limits; none restores the defaults.
void set_tool_limits_for_test(std::optional<ToolLimits> limits);

struct SysctlFacts {
  std::optional<std::int64_t> memsize;
  std::optional<std::int64_t> ncpu;
  std::optional<std::int64_t> l2cachesize;
  std::optional<std::int64_t> l3cachesize;
  std::optional<std::int64_t> core_count;
  std::string model;                          // hw.model; empty when unreadable
  std::string brand;                          // machdep.cpu.brand_string; empty when unreadable
  std::map<std::string, std::int64_t> extra;  // the perflevel names that parse
};

// The trimmed value of `sysctl -n <name>`.
zorvik::Result<std::string> sysctl_n(std::string_view name);
// sysctl_n parsed as a strict decimal i64; none on any failure.
std::optional<std::int64_t> sysctl_parse_i64(std::string_view name);
// The thirteen reads, in their fixed order.
SysctlFacts read_sysctl_facts();
// "ncpu", "hw.l2cachesize", "hw.l3cachesize", "machdep.cpu.core_count" and
// the perflevel entries, each when known.
zorvik::Json sysctl_cpu_props(const SysctlFacts& facts);
std::optional<HardwareRow> cpu_row_from_sysctl(const SysctlFacts& facts, std::string_view collected_at);

// "16 GB" -> 17179869184; a bare number counts as GB, an unknown unit too;
// none when the first word is not a number.
std::optional<std::int64_t> memory_size_bytes(std::string_view text);

// The rows of a parsed system_profiler document appended to `rows` (which
// holds the sysctl rows), in section order; the sysctl CPU row is added when
// the hardware section names no chip.
void apply_system_profiler(const zorvik::Json& document, const SysctlFacts& facts, std::vector<HardwareRow>& rows,
                           std::string_view collected_at);

// One row per (kind, identifier), in first-seen order; later rows only fill
// what the earlier one lacks.
std::vector<HardwareRow> merge_rows(std::vector<HardwareRow> rows);

// The whole hardware inventory; never fails.
zorvik::Result<std::vector<HardwareRow>> collect_hardware_darwin(std::string_view collected_at);
// Cameras then audio devices; empty on any failure.
std::vector<HardwareRow> collect_rtc_capture_hardware_darwin(std::string_view collected_at);
// The virtual network adapters and VLAN services as software rows.
zorvik::Result<std::vector<InventoryRow>> collect_virtual_net_software_darwin(std::string_view collected_at);

}  // namespace zorvik_agent::inventory::hardware
