// Editor extensions, assistant plug-ins and skills, and configured MCP
// servers, read from fixture home folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "inventory/collectors/collect_editors.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace {

using namespace zorvik_agent::inventory::collectors::collect_editors;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kAt = "2026-01-02T03:04:05Z";

// (name, version, vendor) of each row, in order.
using Triple = std::tuple<std::string, std::string, std::string>;
std::vector<Triple> triples(const Rows& rows) {
  std::vector<Triple> out;
  for (const auto& r : rows) out.emplace_back(r.name, r.version, r.vendor.value_or("<none>"));
  return out;
}

// A fixture home folder with every setting of these collectors unset.
class InventoryEditors : public ::testing::Test {
 protected:
  InventoryEditors() {
    env.set("HOME", dir.path().string());
    for (const char* name : {"ZORVIK_SBOM_EDITOR_ROOTS", "ZORVIK_SBOM_CLAUDE_ROOT", "ZORVIK_SBOM_MCP_HOME", "APPDATA",
                             "USERPROFILE", "HOMEDRIVE", "HOMEPATH"})
      env.unset(name);
  }
  void package(const std::string& ext_dir, const std::string& json) { dir.write(ext_dir + "/package.json", json); }

  TempDir dir;
  ScopedEnv env;
};

TEST_F(InventoryEditors, EditorRowsCarryOnlyTheirFields) {
  zorvik_agent::inventory::store::InventoryRow want;
  want.kind = "ide_extension";
  want.source = "vscode_extension";
  want.name = "a.b";
  want.version = "1";
  want.vendor = "cursor";
  want.collected_at = kAt;
  EXPECT_EQ(editor_row("vscode_extension", "a.b", "1", "cursor", kAt), want);

  package(".cursor/extensions/a.b-1", R"({"publisher": "a", "name": "b", "version": "1"})");
  EXPECT_EQ(collect_vscode_extensions(kAt), Rows{want});
}

TEST_F(InventoryEditors, DefaultRootsManifestFirstAndFirstEditorWins) {
  // VS Code: a manifest, whose presence keeps the sub-folders unread.
  dir.write(".vscode/extensions/extensions.json", R"([
    {"identifier": {"id": " Ms-Python.Python "}, "version": " 2024.1 "},
    {"identifier": {"id": "   "}, "version": "9"},
    {"identifier": "flat.id", "version": "9"},
    7,
    {"identifier": {"id": "no.version"}, "version": 3},
    {"identifier": {"id": "Ms-Python.Python"}, "version": "2024.1"}
  ])");
  package(".vscode/extensions/unread.ext-1", R"({"publisher": "unread", "name": "ext", "version": "1"})");
  // Insiders: a manifest that is no array hides its sub-folders too.
  dir.write(".vscode-insiders/extensions/extensions.json", R"({"identifier": {"id": "x.y"}})");
  package(".vscode-insiders/extensions/hidden.ext-1", R"({"publisher": "hidden", "name": "ext", "version": "1"})");
  // VSCodium: sub-folders; names lower-cased, the manifest's kept as written.
  package(".vscode-oss/extensions/py", R"({"publisher": "Ms-Python", "name": "Python", "version": "2024.1"})");
  package(".vscode-oss/extensions/py-old", R"({"publisher": "ms-python", "name": "python", "version": "2023.9"})");
  package(".vscode-oss/extensions/\xff\xfe", R"({"publisher": " Odd ", "name": " Name ", "version": " 1 "})");
  package(".vscode-oss/extensions/nopub", R"({"name": "x", "version": "1"})");
  package(".vscode-oss/extensions/bad", R"({"publisher": "bad", )");
  dir.write(".vscode-oss/extensions/loose-file", "{}");
  // Cursor: a linked extension folder is followed.
  package("elsewhere/linked", R"({"publisher": "Linked", "name": "Ext", "version": "1"})");
  fs::create_directories(dir / ".cursor/extensions");
  fs::create_directory_symlink(dir / "elsewhere/linked", dir / ".cursor/extensions/linked");
  // Windsurf: the pair VSCodium already gave is dropped.
  package(".windsurf/extensions/w", R"({"publisher": "W", "name": "Ext"})");
  package(".windsurf/extensions/again", R"({"publisher": "ms-python", "name": "python", "version": "2023.9"})");

  auto got = triples(collect_vscode_extensions(kAt));
  ASSERT_EQ(got.size(), 7u);
  std::sort(got.begin() + 2, got.begin() + 5);  // a folder's listing order is the file system's
  EXPECT_EQ(got, (std::vector<Triple>{
                     {"Ms-Python.Python", "2024.1", "vscode"},
                     {"no.version", "", "vscode"},
                     {"ms-python.python", "2023.9", "vscodium"},
                     {"ms-python.python", "2024.1", "vscodium"},
                     {"odd.name", "1", "vscodium"},
                     {"linked.ext", "1", "cursor"},
                     {"w.ext", "", "windsurf"},
                 }));
}

TEST_F(InventoryEditors, EditorRootsSetting) {
  package("r1/a", R"({"publisher": "p", "name": "one", "version": "1"})");
  package("r2/b", R"({"publisher": "p", "name": "two", "version": "2"})");
  package(".vscode/extensions/d", R"({"publisher": "p", "name": "default", "version": "3"})");
  const std::string r1 = (dir / "r1").string(), r2 = (dir / "r2").string();
  const struct {
    std::optional<std::string> setting;
    std::vector<Triple> want;
  } cases[] = {
      {std::nullopt, {{"p.default", "3", "vscode"}}},
      {"", {}},
      {":::", {}},
      {r1 + "=L1:" + r2, {{"p.one", "1", "L1"}}},                                // no "=": ignored
      {"::" + r1 + "=:=L2:" + r2 + "=L2::", {{"p.two", "2", "L2"}}},             // empty sides ignored
      {r2 + "=a=b:" + r1 + "=c", {{"p.two", "2", "a=b"}, {"p.one", "1", "c"}}},  // split at the first "="
      {(dir / "missing").string() + "=m:" + r1 + "=x", {{"p.one", "1", "x"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv local;
    if (c.setting) local.set("ZORVIK_SBOM_EDITOR_ROOTS", *c.setting);
    EXPECT_EQ(triples(collect_vscode_extensions(kAt)), c.want) << c.setting.value_or("<unset>");
  }
  env.unset("HOME");
  EXPECT_TRUE(collect_vscode_extensions(kAt).empty());
}

TEST_F(InventoryEditors, UnreadableManifestOrPackageIsPassedOver) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.write(".vscode/extensions/extensions.json", R"([{"identifier": {"id": "a.b"}}])")).c_str(), 0600);
  package(".vscode/extensions/hidden", R"({"publisher": "hidden", "name": "ext", "version": "1"})");
  ::chmod(dir.write(".cursor/extensions/locked/package.json", R"({"publisher": "l", "name": "x"})").c_str(), 0600);
  package(".cursor/extensions/open", R"({"publisher": "o", "name": "x", "version": "1"})");
  const auto got = zorvik::testing::run_as_test_user([] {
    std::string out;
    for (const auto& r : collect_vscode_extensions(kAt)) out += r.name + "@" + r.version + ";";
    return out;
  });
  EXPECT_EQ(got, "o.x@1;");
}

TEST_F(InventoryEditors, PluginSearchStopsFiveLevelsBelowTheCache) {
  const fs::path cache = dir / ".claude/plugins/cache";
  std::string rel;
  std::vector<fs::path> want;
  for (int level = 1; level <= 7; ++level) {
    const auto file = dir.write(".claude/plugins/cache/" + rel + "plugin.json",
                                fmt::format(R"({{"name": "level{}", "version": "{}"}})", level, level));
    if (level <= 6) want.push_back(file);
    rel += fmt::format("d{}/", level);
  }
  dir.write(".claude/plugins/cache/x/Plugin.json", R"({"name": "wrong case"})");
  want.push_back(dir.write(".claude/plugins/cache/x/plugin.json/plugin.json", R"({"name": "in a folder"})"));

  std::vector<fs::path> found;
  find_plugin_json_bounded(cache, 1, found);
  std::sort(found.begin(), found.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  // A link loop is entered but ends at the depth bound; links to files count.
  fs::create_directory_symlink(cache, cache / "loop");
  fs::create_directories(cache / "x/y");
  fs::create_symlink(dir / "linked.json", cache / "x/y/plugin.json");
  dir.write("linked.json", R"({"name": "linked", "version": "1"})");
  std::set<std::string> names;
  for (const auto& r : collect_claude_plugins(kAt)) names.insert(r.name);
  EXPECT_EQ(names, (std::set<std::string>{"level1", "level2", "level3", "level4", "level5", "level6", "in a folder",
                                          "linked"}));
}

TEST_F(InventoryEditors, PluginJsonFields) {
  const struct {
    std::string json;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {R"({"name": " tool ", "version": " 1.0 "})", {{"tool", "1.0"}}},
      {R"({"name": "tool", "version": 2})", {{"tool", ""}}},
      {R"({"name": "tool", "name": "last"})", {{"last", ""}}},
      {R"({"name": " \t "})", std::nullopt},
      {R"({"name": 5, "version": "1"})", std::nullopt},
      {R"(["name"])", std::nullopt},
      {R"({"name": "tool",})", std::nullopt},
      {"{\"name\": \"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = parse_plugin_json(dir.write("p.json", c.json), kAt);
    ASSERT_EQ(row.has_value(), c.want.has_value()) << c.json;
    if (!row) continue;
    EXPECT_EQ(std::pair(row->name, row->version), *c.want) << c.json;
    EXPECT_EQ(*row, editor_row("claude_plugin", c.want->first, c.want->second, "claude-code", kAt));
  }
  EXPECT_FALSE(parse_plugin_json(dir / "missing.json", kAt));
}

TEST_F(InventoryEditors, PluginsBeforeSkillsAndTheRootSetting) {
  dir.write(".claude/plugins/cache/m/p/plugin.json", R"({"name": "shared", "version": "1"})");
  dir.write(".claude/skills/s1/.claude-plugin/plugin.json", R"({"name": "shared", "version": "1"})");
  dir.write(".claude/skills/s2/.claude-plugin/plugin.json", R"({"name": "skill", "version": "2"})");
  dir.write(".claude/skills/s3/plugin.json", R"({"name": "not here"})");
  dir.write(".claude/skills/loose/.claude-plugin", "");
  dir.write("alt/skills/a/.claude-plugin/plugin.json", R"({"name": "alt"})");

  auto rows = collect_claude_plugins(kAt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "shared");
  EXPECT_EQ(rows[1], editor_row("claude_plugin", "skill", "2", "claude-code", kAt));

  env.set("ZORVIK_SBOM_CLAUDE_ROOT", (dir / "alt").string());
  EXPECT_EQ(triples(collect_claude_plugins(kAt)), (std::vector<Triple>{{"alt", "", "claude-code"}}));
  env.unset("ZORVIK_SBOM_CLAUDE_ROOT").unset("HOME");
  EXPECT_TRUE(collect_claude_plugins(kAt).empty());
}

TEST(InventoryEditorsMcp, VersionFromTheFirstMatchingArgument) {
  const struct {
    std::string server;
    std::string version;
  } cases[] = {
      {R"({"command": "npx", "args": ["-y", "@scope/server@1.2.3"]})", "1.2.3"},
      {R"({"args": ["pkg@latest", "--flag", "other@2.0.0-rc_1"]})", "2.0.0-rc_1"},
      {R"({"args": ["a@1", "b@2"]})", "1"},
      {R"({"args": [7, {"x": "a@9"}, "mcp-server@0.4"]})", "0.4"},
      {R"({"args": ["pkg@latest"]})", ""},
      {R"({"args": ["pkg@v1.0"]})", ""},
      {R"({"args": ["pkg@1.0 "]})", ""},
      {R"({"args": ["pkg@1.0+build"]})", ""},
      {R"({"args": ["@1.0"]})", ""},
      {R"({"args": ["run a@b@3.1"]})", "3.1"},
      {R"({"args": "pkg@1.0"})", ""},
      {R"({"command": "pkg@1.0", "env": {"TOKEN": "x@1.0"}, "url": "https://u@2.0"})", ""},
      {R"("pkg@1.0")", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    Rows rows;
    emit_mcp_servers(zorvik::Json::parse(R"({"srv": )" + c.server + "}"), kAt, rows);
    ASSERT_EQ(rows.size(), 1u) << c.server;
    EXPECT_EQ(rows[0], editor_row("mcp_server", "srv", c.version, "mcp", kAt)) << c.server;
  }
  Rows rows;
  emit_mcp_servers(zorvik::Json::parse(R"(["a@1"])"), kAt, rows);
  emit_mcp_servers(zorvik::Json::parse(R"({"b": {}, "B": {}, "a": {}})"), kAt, rows);
  EXPECT_EQ(triples(rows), (std::vector<Triple>{{"B", "", "mcp"}, {"a", "", "mcp"}, {"b", "", "mcp"}}));
}

TEST_F(InventoryEditors, McpServersFromEveryConfigurationFile) {
  dir.write(".claude.json", R"({
    "projects": {"/p2": {"mcpServers": {"proj2": {}}},
                 "/p1": {"mcpServers": {"dup": {"args": ["d@1"]}, "proj1": {}}},
                 "/p0": "not an object"},
    "mcpServers": {"dup": {"args": ["d@1"]}, "top": {"args": ["t@2"]}}
  })");
  dir.write(".mcp.json", R"({"mcp": {"servers": {"nested": {}}}, "servers": {"plain": {}, "top": {"args": ["t@2"]}}})");
  dir.write("Library/Application Support/Claude/claude_desktop_config.json", R"({"mcpServers": {"desk": {}}})");
  dir.write("appdata/Claude/claude_desktop_config.json", R"({"mcpServers": {"broken": {}},)");
  fs::create_directories(dir / ".cursor");
  ASSERT_EQ(::mkfifo((dir / ".cursor/mcp.json").c_str(), 0600), 0);  // never opened: it would block
  dir.write(".codeium/windsurf/mcp_config.json", R"({"mcpServers": ["not", "a", "table"], "mcp": [1]})");
  dir.write("appdata/Code/User/settings.json", R"({"mcp": {"servers": {"vscode": {"args": ["v@3"]}}}})");
  dir.write("appdata/Cursor/User/mcp.json", R"({"mcpServers": {"cursor-win": {}}})");

  const std::vector<Triple> mac = {{"dup", "1", "mcp"},  {"top", "2", "mcp"},  {"proj1", "", "mcp"},
                                   {"proj2", "", "mcp"}, {"plain", "", "mcp"}, {"nested", "", "mcp"},
                                   {"desk", "", "mcp"}};
  EXPECT_EQ(triples(collect_mcp_servers(kAt)), mac);

  env.set("APPDATA", "");
  EXPECT_EQ(triples(collect_mcp_servers(kAt)), mac);
  env.set("APPDATA", (dir / "appdata").string());
  auto windows = mac;
  windows.insert(windows.end(), {{"vscode", "3", "mcp"}, {"cursor-win", "", "mcp"}});
  EXPECT_EQ(triples(collect_mcp_servers(kAt)), windows);

  env.unset("APPDATA").set("ZORVIK_SBOM_MCP_HOME", (dir / "appdata").string());
  EXPECT_TRUE(collect_mcp_servers(kAt).empty());
  dir.write("appdata/.mcp.json", R"({"servers": {"moved": {}}})");
  EXPECT_EQ(triples(collect_mcp_servers(kAt)), (std::vector<Triple>{{"moved", "", "mcp"}}));
  env.unset("ZORVIK_SBOM_MCP_HOME").unset("HOME");
  EXPECT_TRUE(collect_mcp_servers(kAt).empty());
}

}  // namespace
