#pragma once
// The virtual network adapters of a Linux host, from a folder laid out like
// /sys/class/net (one entry per interface), as software rows of kind
// "driver".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory {

// A software row of kind "driver": scope "machine", no architecture, and
// every field not given empty or absent.
inventory::store::InventoryRow driver_row(std::string_view source, std::string_view name, std::string_view version,
                                          std::optional<std::string_view> vendor, std::string_view collected_at);

// The driver row of a virtual network adapter, with an empty version, named
// "<name> (virtual network adapter: <kind>[, vlan <id>][, mac <mac>])".
inventory::store::InventoryRow virtual_network_software_row(std::string_view source, std::string_view name,
                                                            std::optional<std::string_view> vendor,
                                                            std::optional<std::string_view> mac,
                                                            std::optional<std::int64_t> vlan_id,
                                                            std::string_view kind_word, std::string_view collected_at);

namespace portable::collect_hw_linux {

// The whole file as UTF-8, trimmed of white space; an error when it cannot
// be read or is not UTF-8.
zorvik::Result<std::string> read_trimmed(const std::filesystem::path& path);

// The rows of the virtual interfaces under `net_root`, in listing order; no
// rows when `net_root` is not a folder.
zorvik::Result<std::vector<inventory::store::InventoryRow>> scan_net(const std::filesystem::path& net_root,
                                                                     std::string_view collected_at);
zorvik::Result<std::vector<inventory::store::InventoryRow>> collect_virtual_net_software(
    const std::filesystem::path& net_root, std::string_view collected_at);

}  // namespace portable::collect_hw_linux
}  // namespace zorvik_agent::inventory
