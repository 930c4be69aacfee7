#include "inventory/collectors/collect_linux.hpp"

#include <string>

#include "common/text.hpp"
#include "inventory/collectors/tool_limits.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory::collectors::collect_linux {

namespace platform = zorvik_core::platform;
using inventory::store::InventoryRow;

namespace {

// The kernel release comes from the system's own uname.
constexpr const char* kUnamePath = "/usr/bin/uname";

// The trimmed standard output of a successful run; none when the tool cannot
// start, fails or runs past its limit.
std::optional<std::string> trimmed_output(const platform::ToolCommand& tool, const std::vector<std::string>& args) {
  auto run = platform::run_tool_captured(tool, args);
  if (!run || !run->succeeded()) return std::nullopt;
  return std::string(zorvik::trim(platform::utf8_lossy(run->out)));
}

}  // namespace

InventoryRow inventory_fact_row(std::string_view kind, std::string_view source, std::string_view name,
                                std::string_view version, std::string_view collected_at) {
  InventoryRow r;
  r.kind = std::string(kind);
  r.source = std::string(source);
  r.name = std::string(name);
  r.version = std::string(version);
  r.collected_at = std::string(collected_at);
  return r;
}

zorvik::Result<std::vector<InventoryRow>> collect_os_kernel_agent(std::string_view collected_at,
                                                                  std::string_view agent_version,
                                                                  const std::filesystem::path& os_release) {
  const auto limits = collector_tool_limits();
  std::string os_name = "macos";
  std::string os_version;
  if (auto release = read_os_release(os_release)) {
    os_name = std::move(release->id);
    os_version = release->version_id.value_or("");
  } else {
    auto sw_vers = platform::host_tools::tool("sw_vers");
    sw_vers.limit = limits.facts;
    os_version = trimmed_output(sw_vers, {"-productVersion"}).value_or("");
  }
  const platform::ToolCommand uname{"uname", kUnamePath, limits.facts};
  const std::string kernel = trimmed_output(uname, {"-r"}).value_or("");

  std::vector<InventoryRow> rows;
  rows.push_back(inventory_fact_row("os", "os", os_name, os_version, collected_at));
  rows.push_back(inventory_fact_row("kernel", "os", "darwin", kernel, collected_at));
  rows.push_back(inventory_fact_row("agent", "zorvik", "zorvik-agent", agent_version, collected_at));
  return rows;
}

}  // namespace zorvik_agent::inventory::collectors::collect_linux
