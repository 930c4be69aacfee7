#include "inventory/collectors/collect_editors.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/application_env.hpp"

namespace zorvik_agent::inventory::collectors::collect_editors {

namespace fs = std::filesystem;
using zorvik::Json;

namespace {

constexpr std::string_view kVscodeSource = "vscode_extension";
constexpr std::string_view kClaudeSource = "claude_plugin";
constexpr std::string_view kMcpSource = "mcp_server";
constexpr std::string_view kClaudeVendor = "claude-code";
constexpr std::string_view kMcpVendor = "mcp";
constexpr unsigned kPluginMaxDepth = 6;

struct EditorRoot {
  fs::path folder;
  std::string label;
};

// The JSON document in `path`, when it is a regular file holding valid UTF-8
// JSON. Repeated keys keep their last value.
std::optional<Json> read_json(const fs::path& path) {
  const auto text = collectors::collect_lang::read_utf8_file(path);
  return text ? collectors::collect_lang::parse_json_lenient(*text) : std::nullopt;
}

// The trimmed text of member `name` of `obj`; empty when absent or no text.
std::string trimmed_member(const Json& obj, std::string_view name) {
  const auto text = zorvik::json_text_member(obj, name);
  return text ? std::string(zorvik::trim(*text)) : std::string();
}

// Whether an entry is a folder, links followed.
bool entry_is_dir(const fs::path& dir, const collectors::collect_lang::DirEntry& e) {
  if (e.type == collectors::collect_lang::EntryType::dir) return true;
  return e.type == collectors::collect_lang::EntryType::link && collectors::collect_lang::is_dir(dir / e.name);
}

std::vector<EditorRoot> editor_roots() {
  std::vector<EditorRoot> roots;
  if (const auto setting = application_env("ZORVIK_SBOM_EDITOR_ROOTS")) {
    for (const auto piece : collectors::collect_lang::split_all(*setting, ':')) {
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos && eq > 0 && eq + 1 < piece.size())
        roots.push_back({fs::path(std::string(piece.substr(0, eq))), std::string(piece.substr(eq + 1))});
    }
    return roots;
  }
  const auto home = collectors::collect_lang::home_dir();
  if (!home) return roots;
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {".vscode/extensions", "vscode"},       {".vscode-insiders/extensions", "vscode-insiders"},
      {".vscode-oss/extensions", "vscodium"}, {".cursor/extensions", "cursor"},
      {".windsurf/extensions", "windsurf"},
  };
  for (const auto& [folder, label] : kDefaults) roots.push_back({*home / folder, std::string(label)});
  return roots;
}

// The rows of an "extensions.json" manifest; none when it is unreadable or no
// array.
Rows manifest_rows(const fs::path& manifest, const EditorRoot& root, std::string_view collected_at) {
  Rows rows;
  const auto doc = read_json(manifest);
  if (!doc || !doc->is_array()) return rows;
  for (const auto& element : *doc) {
    if (!element.is_object()) continue;
    const Json* identifier = zorvik::json_member(element, "identifier");
    const Json* id = identifier != nullptr ? zorvik::json_member(*identifier, "id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    const std::string name(zorvik::trim(id->get_ref<const std::string&>()));
    if (name.empty()) continue;
    rows.push_back(editor_row(kVscodeSource, name, trimmed_member(element, "version"), root.label, collected_at));
  }
  return rows;
}

// The rows of the extension folders of a root without a manifest.
Rows folder_rows(const EditorRoot& root, std::string_view collected_at) {
  Rows rows;
  const auto entries = collectors::collect_lang::list_dir(root.folder);
  if (!entries) return rows;
  for (const auto& e : *entries) {
    if (!entry_is_dir(root.folder, e)) continue;
    const auto doc = read_json(root.folder / e.name / "package.json");
    if (!doc) continue;
    const auto publisher = trimmed_member(*doc, "publisher");
    const auto name = trimmed_member(*doc, "name");
    if (publisher.empty() || name.empty()) continue;
    rows.push_back(editor_row(kVscodeSource, zorvik::ascii_lower(fmt::format("{}.{}", publisher, name)),
                              trimmed_member(*doc, "version"), root.label, collected_at));
  }
  return rows;
}

// The version an MCP server's arguments name: the first text argument that
// ends in a package reference "<package>@<version starting with a digit>".
std::string mcp_version(const Json& server) {
  static const RE2 kPackageRef(R"((@?[^@\s]+)@(\d[\w.\-]*)$)");
  const Json* args = zorvik::json_member(server, "args");
  if (args == nullptr || !args->is_array()) return {};
  for (const auto& arg : *args) {
    if (!arg.is_string()) continue;
    std::string package, version;
    if (RE2::PartialMatch(arg.get_ref<const std::string&>(), kPackageRef, &package, &version)) return version;
  }
  return {};
}

// The rows of one MCP configuration file.
Rows mcp_file_rows(const fs::path& file, std::string_view collected_at) {
  Rows rows;
  const auto doc = read_json(file);
  if (!doc || !doc->is_object()) return rows;
  if (const Json* t = zorvik::json_member(*doc, "mcpServers")) emit_mcp_servers(*t, collected_at, rows);
  if (const Json* t = zorvik::json_member(*doc, "servers")) emit_mcp_servers(*t, collected_at, rows);
  if (const Json* mcp = zorvik::json_member(*doc, "mcp"))
    if (const Json* t = zorvik::json_member(*mcp, "servers")) emit_mcp_servers(*t, collected_at, rows);
  if (const Json* projects = zorvik::json_member(*doc, "projects"); projects != nullptr && projects->is_object())
    for (const auto& [key, project] : projects->items())
      if (const Json* t = zorvik::json_member(project, "mcpServers")) emit_mcp_servers(*t, collected_at, rows);
  return dedup_rows(std::move(rows));
}

}  // namespace

inventory::store::InventoryRow editor_row(std::string_view source, std::string_view name, std::string_view version,
                                          std::string_view vendor, std::string_view collected_at) {
  inventory::store::InventoryRow row;
  row.kind = "ide_extension";
  row.source = source;
  row.name = name;
  row.version = version;
  row.vendor = std::string(vendor);
  row.collected_at = collected_at;
  row.scope = "machine";
  return row;
}

Rows collect_vscode_extensions(std::string_view collected_at) {
  Rows all;
  for (const auto& root : editor_roots()) {
    if (!collectors::collect_lang::is_dir(root.folder)) continue;
    const auto manifest = root.folder / "extensions.json";
    Rows rows = collectors::collect_lang::is_regular(manifest) ? manifest_rows(manifest, root, collected_at)
                                                               : folder_rows(root, collected_at);
    for (auto& r : dedup_rows(std::move(rows))) all.push_back(std::move(r));
  }
  return dedup_rows(std::move(all));
}

void find_plugin_json_bounded(const fs::path& folder, unsigned depth, std::vector<fs::path>& found) {
  const auto entries = collectors::collect_lang::list_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    const auto path = folder / e.name;
    const bool regular =
        e.type == collectors::collect_lang::EntryType::file ||
        (e.type == collectors::collect_lang::EntryType::link && collectors::collect_lang::is_regular(path));
    if (regular) {
      if (e.name == "plugin.json") found.push_back(path);
    } else if (depth < kPluginMaxDepth && entry_is_dir(folder, e)) {
      find_plugin_json_bounded(path, depth + 1, found);
    }
  }
}

std::optional<inventory::store::InventoryRow> parse_plugin_json(const fs::path& path, std::string_view collected_at) {
  const auto doc = read_json(path);
  if (!doc) return std::nullopt;
  const auto name = trimmed_member(*doc, "name");
  if (name.empty()) return std::nullopt;
  return editor_row(kClaudeSource, name, trimmed_member(*doc, "version"), kClaudeVendor, collected_at);
}

Rows collect_claude_plugins(std::string_view collected_at) {
  fs::path folder;
  if (auto setting = application_env("ZORVIK_SBOM_CLAUDE_ROOT")) {
    folder = std::move(*setting);
  } else if (auto home = collectors::collect_lang::home_dir()) {
    folder = *home / ".claude";
  } else {
    return {};
  }
  Rows rows;
  const auto cache = folder / "plugins" / "cache";
  if (collectors::collect_lang::is_dir(cache)) {
    std::vector<fs::path> found;
    find_plugin_json_bounded(cache, 1, found);
    for (const auto& file : found)
      if (auto row = parse_plugin_json(file, collected_at)) rows.push_back(std::move(*row));
  }
  const auto skills = folder / "skills";
  if (collectors::collect_lang::is_dir(skills)) {
    if (const auto entries = collectors::collect_lang::list_dir(skills)) {
      for (const auto& e : *entries) {
        if (!entry_is_dir(skills, e)) continue;
        if (auto row = parse_plugin_json(skills / e.name / ".claude-plugin" / "plugin.json", collected_at))
          rows.push_back(std::move(*row));
      }
    }
  }
  return dedup_rows(std::move(rows));
}

void emit_mcp_servers(const Json& servers, std::string_view collected_at, Rows& rows) {
  if (!servers.is_object()) return;
  // Only the name and the version in the arguments are read: commands,
  // environments, URLs and headers may carry credentials.
  for (const auto& [name, server] : servers.items())
    rows.push_back(editor_row(kMcpSource, name, mcp_version(server), kMcpVendor, collected_at));
}

Rows collect_mcp_servers(std::string_view collected_at) {
  fs::path base;
  if (auto setting = application_env("ZORVIK_SBOM_MCP_HOME")) {
    base = std::move(*setting);
  } else if (auto home = collectors::collect_lang::home_dir()) {
    base = std::move(*home);
  } else {
    return {};
  }
  std::vector<fs::path> files = {
      base / ".claude.json",
      base / ".mcp.json",
      base / "Library/Application Support/Claude/claude_desktop_config.json",
      base / ".cursor/mcp.json",
      base / ".codeium/windsurf/mcp_config.json",
  };
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    const fs::path dir(appdata);
    for (const char* rel : {"Claude/claude_desktop_config.json", "Code/User/mcp.json", "Code/User/settings.json",
                            "Cursor/User/mcp.json", "Cursor/User/settings.json"})
      files.push_back(dir / rel);
  }
  Rows all;
  for (const auto& file : files)
    for (auto& r : mcp_file_rows(file, collected_at)) all.push_back(std::move(r));
  return dedup_rows(std::move(all));
}

}  // namespace zorvik_agent::inventory::collectors::collect_editors
