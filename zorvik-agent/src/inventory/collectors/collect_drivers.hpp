#pragma once
// The code that extends the operating system as software rows of kind
// "driver": kernel extensions (".kext" bundles), system extensions
// (".systemextension" bundles), Linux kernel modules and virtual network
// adapters. Nothing here fails: whatever cannot be listed or read only
// leaves its rows out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/collectors/lang_scan.hpp"
#include "inventory/collectors/plist_doc.hpp"
#include "inventory/portable/collect_hw_linux.hpp"

namespace zorvik_agent::inventory::collectors::collect_drivers {

namespace fs = std::filesystem;

using inventory::dedup_rows;
using inventory::driver_row;
using inventory::virtual_network_software_row;

// Kernel extensions, system extensions, kernel modules (under
// ZORVIK_SBOM_PROC_ROOT), the Mac's virtual adapters and the Linux ones (under
// ZORVIK_SBOM_NET_ROOT), in that order, one row per (name, version).
Rows collect_drivers(std::string_view collected_at);

// The top-level dictionary of "<bundle>/Contents/Info.plist" (XML or binary);
// none when it cannot be read or parsed or is no dictionary.
std::optional<PlistDoc> read_info_plist(const fs::path& bundle);

// Appends the ".systemextension" folders in `folder` and below it to `found`,
// in listing order, `folder` being level `depth`; levels above 4 are not
// listed and a bundle found is not entered.
void find_system_extensions(const fs::path& folder, unsigned depth, std::vector<fs::path>& found);

// The setting split at every ":", empty pieces kept; none when it is unset or
// empty.
std::optional<std::vector<fs::path>> colon_roots(std::string_view setting);

}  // namespace zorvik_agent::inventory::collectors::collect_drivers
