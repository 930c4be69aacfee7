#pragma once
// Software no package manager lists, found in the user's home folder:
// extensions of the VS Code family of editors, assistant plug-ins and skills
// under the assistant folder, and the MCP servers configured for assistants
// and editors. The collectors only read files, start nothing and never fail:
// whatever cannot be read or parsed is passed over.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "inventory/collectors/lang_scan.hpp"
#include "inventory/store/rows.hpp"

namespace zorvik_agent::inventory::collectors::collect_editors {

using inventory::dedup_rows;
using inventory::Rows;

// A row of kind "ide_extension", scope "machine", with `vendor` always set and
// every other optional field absent.
inventory::store::InventoryRow editor_row(std::string_view source, std::string_view name, std::string_view version,
                                          std::string_view vendor, std::string_view collected_at);

// Extensions of the editor roots: ZORVIK_SBOM_EDITOR_ROOTS ("folder=label"
// entries separated by ":"), else five default folders under the home
// folder. A root's "extensions.json" is read when present; otherwise the
// "package.json" of each of its sub-folders. Source "vscode_extension", the
// root's label as vendor; the first row of a (name, version) pair wins.
Rows collect_vscode_extensions(std::string_view collected_at);

// Assistant plug-ins ("plugin.json" files under "plugins/cache") and skills
// ("skills/<x>/.claude-plugin/plugin.json") of the assistant folder
// (ZORVIK_SBOM_CLAUDE_ROOT, else ".claude" under the home folder).
Rows collect_claude_plugins(std::string_view collected_at);

// The MCP servers named in the assistants' and editors' configuration files
// under ZORVIK_SBOM_MCP_HOME (else the home folder) and, on Windows, under
// APPDATA. Only a server's name and the version in its arguments are kept.
Rows collect_mcp_servers(std::string_view collected_at);

// Appends the regular files named "plugin.json" in `folder` (at level
// `depth`) and below it, entering folders (links followed) while the level is
// below 6.
void find_plugin_json_bounded(const std::filesystem::path& folder, unsigned depth,
                              std::vector<std::filesystem::path>& found);

// The row of one "plugin.json": its trimmed "name" (none when missing or
// empty) and trimmed "version".
std::optional<inventory::store::InventoryRow> parse_plugin_json(const std::filesystem::path& path,
                                                                std::string_view collected_at);

// One row per member of the object `servers`, in ascending key order; the
// version comes from the first argument of the server's "args" that ends in
// "<package>@<version starting with a digit>".
void emit_mcp_servers(const nlohmann::json& servers, std::string_view collected_at, Rows& rows);

}  // namespace zorvik_agent::inventory::collectors::collect_editors
