// Application bundles of one folder: which entries count, the names and
// versions their Info.plist gives, and the failures that end the collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inventory/collectors/collect_darwin.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::testing;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TempDir;

struct Want {
  std::string name, version;
  std::optional<std::string> vendor;
  bool operator==(const Want&) const = default;
  bool operator<(const Want& o) const { return name < o.name; }
};

TEST(InventorySwBundles, FoldersEndingInAppWithAnInfoPlistCount) {
  TempDir apps;
  apps.write("Tool.app/Contents/Info.plist",
             xml_plist({{"CFBundleIdentifier", "com.example.Tool"}, {"CFBundleShortVersionString", "1.2"}}));
  apps.write("Binary.app/Contents/Info.plist", binary_bundle_info());
  apps.write("Plain.app/Contents/Info.plist", xml_plist({{"CFBundleName", "Plain"}}));  // no identifier
  apps.write(".app/Contents/Info.plist", xml_plist({{"CFBundleIdentifier", "com.dot.app"}}));
  apps.write("File.app", "a plain file");
  apps.write("Empty.app/Contents/Resources/x", "");  // no Info.plist
  apps.write("Tools/Nested.app/Contents/Info.plist", xml_plist({{"CFBundleIdentifier", "com.nested.N"}}));
  apps.write("app/Contents/Info.plist", xml_plist({{"CFBundleIdentifier", "com.short.S"}}));
  TempDir elsewhere;
  elsewhere.write("Linked/Contents/Info.plist", xml_plist({{"CFBundleIdentifier", "com.linked.L"}}));
  std::filesystem::create_directory_symlink(elsewhere / "Linked", apps / "Linked.app");

  auto rows = must(collectors::collect_darwin::collect_app_bundles_from_dir(apps.path(), "t0"));
  std::vector<Want> got;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.kind == "application" && r.source == "app_bundle" && r.collected_at == "t0" && !r.license_spdx);
    got.push_back({r.name, r.version, r.vendor});
  }
  std::sort(got.begin(), got.end());  // the listing is in the file system's order
  const std::vector<Want> want = {
      {"Plain.app", "", std::nullopt},
      {"com.dot.app", "", std::nullopt},  // "app" is no product, so no vendor either
      {"com.example.Tool", "1.2", "example"},
      {"com.linked.L", "", "linked"},
      {"org.example.Binary", "3.1", "example"},
  };
  EXPECT_EQ(got, want);
}

TEST(InventorySwBundles, AMissingFolderIsEmptyAndABadInfoPlistFailsTheFolder) {
  TempDir dir;
  EXPECT_TRUE(must(collectors::collect_darwin::collect_app_bundles_from_dir(dir / "missing", "t0")).empty());
  EXPECT_TRUE(must(collectors::collect_darwin::collect_app_bundles_from_dir(dir.write("file", "x"), "t0")).empty());

  struct Case {
    std::string info;
    const char* error;
  };
  const Case cases[] = {
      {kXmlArrayPlist, "Info.plist dictionary"},
      {"<plist><dict><key>k</key>", "parse Info.plist"},
  };
  for (const auto& c : cases) {
    TempDir apps;
    apps.write("Good.app/Contents/Info.plist", xml_plist({{"CFBundleIdentifier", "com.good.G"}}));
    apps.write("Bad.app/Contents/Info.plist", c.info);
    EXPECT_EQ(outcome(collectors::collect_darwin::collect_app_bundles_from_dir(apps.path(), "t0")), c.error);
  }
}

}  // namespace
