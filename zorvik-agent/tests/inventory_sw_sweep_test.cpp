// The software sweep with the agent's own collector table over a real
// state.db: fake pkgutil and brew, application folders under a host root,
// the real release file and uname. A later sweep whose collectors fail keeps
// the stored rows of those sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_version.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "inventory/host_paths.hpp"
#include "inventory_service_fixture.hpp"
#include "inventory_sw_fixture.hpp"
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
  }
  ~InventorySwSweep() override { inv::set_host_root_for_test(std::nullopt); }

  std::vector<std::pair<std::string, std::string>> names_versions(const std::string& source) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows_of(source)) {
      EXPECT_EQ(r.device_id, "dev-1") << source;
      out.emplace_back(r.name, r.version);
    }
    return out;
  }
  std::vector<store::InventoryRow> rows_of_kind(const std::string& kind) {
    std::vector<store::InventoryRow> out;
    for (auto& r : must(store_->list_inventory_rows()))
      if (r.kind == kind) out.push_back(std::move(r));
    return out;
  }

  TempDir state_;
  TempDir root_;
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
  const auto release = inv::collect_linux::read_os_release(inv::collect_linux::kOsReleasePath);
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
  EXPECT_EQ(first.entry_count, 11);

  // Next round every macOS collector fails; their stored rows stay and each failure is reported.
  const auto stored = must(store_->list_inventory_rows());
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

}  // namespace
