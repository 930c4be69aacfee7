// The software sweep with the agent's own collector table over a real
// state.db: fake pkgutil, brew, go and cargo, application folders and
// packages under a host root and a home folder, the real release file and
// uname. A later sweep whose collectors fail keeps the stored rows of those
// sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_version.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/host_paths.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "platform/process.hpp"

namespace {

using namespace zorvik_agent::testing;
using zorvik::testing::FakeTools;
using zorvik::testing::must;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

class InventorySwSweep : public InventoryServiceTest {
 protected:
  InventorySwSweep() {
    tools_.add("pkgutil",
               "case \"$1\" in\n"
               "  --pkgs) [ -e " +
                   (state_ / "pkgs-fail").string() +
                   " ] && exit 1; echo com.example.tool ;;\n"
                   "  *) cat " +
                   (state_ / "info.plist").string() +
                   " ;;\n"
                   "esac");
    state_.write("info.plist", xml_plist({{"pkg-version", "1.0"}}));
    tools_.add("brew",
               "case \"$1\" in\n"
               "  --prefix) echo /opt/homebrew ;;\n"
               "  info) cat " +
                   (state_ / "brew.json").string() +
                   " ;;\n"
                   "  *) exit 1 ;;\n"
                   "esac");
    state_.write("brew.json", R"({"formulae": [{"name": "jq", "installed": [{"version": "1.7"}]}], "casks": []})");
    put_first_on_path(env_, tools_.path());
    root_.write("Applications/Tool.app/Contents/Info.plist",
                xml_plist({{"CFBundleIdentifier", "com.example.Tool"}, {"CFBundleShortVersionString", "2.0"}}));
    root_.write("System/Applications/Calc.app/Contents/Info.plist",
                xml_plist({{"CFBundleIdentifier", "com.apple.Calc"}}));
    inv::set_host_root_for_test(root_.path());

    // One package for a few of the other sources, in a home folder of its own.
    env_.set("HOME", home_.path().string());
    for (const char* name : {"ZORVIK_SBOM_SCAN_ROOTS", "ZORVIK_SBOM_MAVEN_ROOTS", "ZORVIK_SBOM_EDITOR_ROOTS",
                             "ZORVIK_SBOM_KEXT_ROOTS", "ZORVIK_SBOM_SYSEXT_ROOTS", "ZORVIK_SBOM_PROC_ROOT",
                             "ZORVIK_SBOM_NET_ROOT", "ZORVIK_SBOM_SHELL_HOME", "ZSH_CUSTOM", "NPM_CONFIG_PREFIX"})
      env_.unset(name);
    tools_.add("go", "exit 1");
    tools_.add("cargo", "printf 'ripgrep v14.1.0:\\n    rg\\n'");
    root_.write("usr/lib/python3.11/site-packages/requests-2.31.0.dist-info/METADATA",
                "Name: requests\nVersion: 2.31.0\n");
    home_.write("src/app/package-lock.json",
                R"({"packages": {"": {}, "node_modules/left-pad": {"version": "1.3.0"}}})");
    home_.write("src/app/mix.lock", R"(  "jason": {:hex, :jason, "1.4.1", "hash", [:mix], [], "hexpm", "sum"},)");
    home_.write(".vscode/extensions/ms-python.python-2024.1.0/package.json",
                R"({"publisher": "ms-python", "name": "python", "version": "2024.1.0"})");
    home_.write(".oh-my-zsh/custom/plugins/zsh-z/.git/HEAD", "0123456789abcdef0123\n");
    root_.write("Library/Extensions/Foo.kext/Contents/Info.plist",
                xml_plist({{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleVersion", "1.0"}}));
  }
  ~InventorySwSweep() override { inv::set_host_root_for_test(std::nullopt); }

  std::vector<std::pair<std::string, std::string>> names_versions(const std::string& source) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows_of(source)) {
      EXPECT_EQ(r.tenant.device_id, "dev-1") << source;
      out.emplace_back(r.name, r.version);
    }
    return out;
  }
  std::vector<store::InventoryRow> rows_of_kind(const std::string& kind) {
    std::vector<store::InventoryRow> out;
    for (auto& r : must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>()))
      if (r.kind == kind) out.push_back(std::move(r));
    return out;
  }

  TempDir state_;
  TempDir root_;
  TempDir home_;
  FakeTools tools_;
  ScopedEnv env_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(InventorySwSweep, StoresEachSourceAndKeepsThemWhenTheirCollectorsFail) {
  auto service = make({}, table_options(inv::collector_table()));
  const auto first = must(service->collect_and_update_digest());

  EXPECT_EQ(names_versions("pkgutil"), (Pairs{{"com.example.tool", "1.0"}}));
  EXPECT_EQ(names_versions("app_bundle"), (Pairs{{"com.apple.Calc", ""}, {"com.example.Tool", "2.0"}}));  // by name
  EXPECT_EQ(names_versions("brew"), (Pairs{{"jq", "1.7"}}));
  EXPECT_EQ(names_versions("pip"), (Pairs{{"requests", "2.31.0"}}));
  EXPECT_EQ(names_versions("npm"), (Pairs{{"left-pad", "1.3.0"}}));
  EXPECT_EQ(names_versions("hex"), (Pairs{{"jason", "1.4.1"}}));
  EXPECT_EQ(names_versions("cargo"), (Pairs{{"ripgrep", "14.1.0"}}));
  EXPECT_EQ(names_versions("vscode_extension"), (Pairs{{"ms-python.python", "2024.1.0"}}));
  EXPECT_EQ(names_versions("shell_plugin"), (Pairs{{"oh-my-zsh", ""}, {"zsh-z", "0123456789ab"}}));
  EXPECT_EQ(names_versions("kext"), (Pairs{{"com.example.foo", "1.0"}}));
  for (const char* none : {"go", "gem", "maven", "nuget", "composer", "pub", "cocoapods", "swift", "cran", "julia",
                           "hackage", "conan", "claude_plugin", "mcp_server", "sysext", "kmod", "win_driver"})
    EXPECT_TRUE(rows_of(none).empty()) << none;
  const auto release = inv::collectors::collect_linux::read_os_release(inv::collectors::collect_linux::kOsReleasePath);
  ASSERT_TRUE(release) << "this host has an os-release file with an ID";
  ASSERT_EQ(rows_of_kind("os").size(), 1u);
  EXPECT_EQ(rows_of_kind("os")[0].name, release->id);
  EXPECT_EQ(rows_of_kind("os")[0].version, release->version_id.value_or(""));
  ASSERT_EQ(rows_of_kind("kernel").size(), 1u);
  EXPECT_EQ(rows_of_kind("kernel")[0].name, "darwin");
  EXPECT_EQ(rows_of_kind("kernel")[0].version, must(zorvik_core::platform::run_command("/usr/bin/uname", {"-r"})));
  ASSERT_EQ(rows_of_kind("agent").size(), 1u);
  EXPECT_EQ(rows_of_kind("agent")[0].version, zorvik_agent::kAgentVersion);
  EXPECT_EQ(rows_of_kind("agent_capability").size(), 4u);
  EXPECT_EQ(first.entry_count, 19);

  // Next round every macOS collector fails; their stored rows stay and each failure is reported.
  const auto stored = must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>());
  state_.write("pkgs-fail", "");
  state_.write("brew.json", R"({"formulae": [{"versions": {}}]})");
  root_.write("System/Applications/Bad.app/Contents/Info.plist", kXmlArrayPlist);
  ::testing::internal::CaptureStderr();
  const auto second = service->collect_and_update_digest();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().render();
  for (const char* line : {"WARN: inventory collector 'pkgutil' failed: pkgutil --pkgs failed\n",
                           "WARN: inventory collector 'app_bundle' failed: Info.plist dictionary\n",
                           "WARN: inventory collector 'brew' failed: parse brew info json: "})
    EXPECT_NE(err.find(line), std::string::npos) << err;
  for (const char* source : {"pkgutil", "app_bundle", "brew"}) {
    std::vector<store::InventoryRow> before;
    for (const auto& r : stored)
      if (r.source == source) before.push_back(r);
    EXPECT_EQ(rows_of(source), before) << source;
  }
  EXPECT_EQ(rows_of_kind("os")[0].collected_at, second->collected_at);  // the facts were collected again
}

TEST_F(InventorySwSweep, DisablingAnEntryEmptiesEverySourceAndKindItStores) {
  ASSERT_TRUE(make({}, table_options(inv::collector_table()))->collect_and_update_digest());
  ASSERT_FALSE(rows_of("kext").empty());
  ASSERT_FALSE(rows_of_kind("agent_capability").empty());

  zorvik_core::InventoryConfig config;
  config.disabled_sources = {"drivers", "os", "capabilities", "pip"};
  ASSERT_TRUE(make(config, table_options(inv::collector_table()))->collect_and_update_digest());
  for (const char* source : {"kext", "pip"}) EXPECT_TRUE(rows_of(source).empty()) << source;
  for (const char* kind : {"os", "kernel", "agent", "agent_capability"})
    EXPECT_TRUE(rows_of_kind(kind).empty()) << kind;
  EXPECT_EQ(names_versions("npm"), (Pairs{{"left-pad", "1.3.0"}}));
}

}  // namespace
