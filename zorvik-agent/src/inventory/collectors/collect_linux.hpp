#pragma once
// The machine's own facts in the software inventory: the operating system
// and its version, the kernel release and the agent's version.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/reports/purl.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::collectors::collect_linux {

// The release file's ID and VERSION_ID (read anew on every call).
using inventory::OsRelease;
using inventory::read_os_release;

inline constexpr const char* kOsReleasePath = "/etc/os-release";

// A row with the given kind, source, name and version; arch, vendor and the
// identity fields empty or absent, scope "machine".
inventory::store::InventoryRow inventory_fact_row(std::string_view kind, std::string_view source, std::string_view name,
                                                  std::string_view version, std::string_view collected_at);

// Always three rows, in this order: "os" (the release file's ID and
// VERSION_ID; without an ID, "macos" and the product version `sw_vers` gives),
// "kernel" ("darwin", the release `uname -r` gives) and "agent"
// ("zorvik-agent", `agent_version`). A command that fails, times out or
// prints nothing leaves its version empty; nothing here fails.
zorvik::Result<std::vector<inventory::store::InventoryRow>> collect_os_kernel_agent(
    std::string_view collected_at, std::string_view agent_version,
    const std::filesystem::path& os_release = kOsReleasePath);

}  // namespace zorvik_agent::inventory::collectors::collect_linux
