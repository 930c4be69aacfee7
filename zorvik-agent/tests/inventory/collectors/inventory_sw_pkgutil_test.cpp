// Installer receipts through a fake pkgutil that answers from fixture files
// and logs its arguments: trimmed identifiers and their vendors, receipts
// left out, XML and binary property lists, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/collectors/collect_darwin.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/collectors/tool_limits.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::testing;
using zorvik::testing::FakeTools;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TempDir;

// A fake pkgutil: "--pkgs" prints <dir>/pkgs; "--pkg-info-plist <id>" prints
// <dir>/info/<id>, or exits 1 when there is no such file. `extra` runs first.
struct FakePkgutil {
  TempDir dir;
  FakeTools tools;
  explicit FakePkgutil(const std::string& pkgs, const std::string& extra = "") {
    dir.write("pkgs", pkgs);
    tools.add("pkgutil", "echo \"$@\" >> " + (dir / "log").string() + "\n" + extra +
                             "\ncase \"$1\" in\n"
                             "  --pkgs) cat " +
                             (dir / "pkgs").string() +
                             " ;;\n"
                             "  --pkg-info-plist) f=" +
                             (dir / "info").string() +
                             "/\"$2\"; [ -f \"$f\" ] || exit 1; "
                             "cat \"$f\" ;;\n"
                             "esac");
  }
  void info(const std::string& id, const std::string& plist) { dir.write("info/" + id, plist); }
  std::vector<std::string> log() const { return log_lines(dir / "log"); }
};

struct Want {
  std::string name, version;
  std::optional<std::string> vendor;
};
std::vector<Want> summary(const std::vector<zorvik_agent::inventory::store::InventoryRow>& rows) {
  std::vector<Want> out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "application");
    EXPECT_EQ(r.source, "pkgutil");
    EXPECT_EQ(r.collected_at, "t0");
    out.push_back({r.name, r.version, r.vendor});
  }
  return out;
}
bool operator==(const Want& a, const Want& b) {
  return a.name == b.name && a.version == b.version && a.vendor == b.vendor;
}

TEST(InventorySwPkgutil, OneRowPerDescribedReceiptInListingOrder) {
  FakePkgutil pkgutil(
      "  com.example.tool  \r\n\n   \ncom.apple.pkg.Core\norg.bin.thing\ncom.example.gone\nnoversion\n");
  pkgutil.info("com.example.tool", xml_plist({{"pkg-version", "1.2.3"}, {"pkgid", "com.example.tool"}}));
  pkgutil.info("com.apple.pkg.Core", xml_plist({{"pkg-version", "14.0"}}));
  pkgutil.info("org.bin.thing", binary_pkg_info());
  pkgutil.info("noversion", xml_plist({{"pkgid", "noversion"}}));  // com.example.gone has none: exits 1

  const auto rows = must(collectors::collect_darwin::collect_pkgutil_live("t0"));
  const std::vector<Want> want = {
      {"com.example.tool", "1.2.3", "example"},
      {"com.apple.pkg.Core", "14.0", "apple"},
      {"org.bin.thing", "2.0.1", "bin"},
      {"noversion", "", std::nullopt},
  };
  EXPECT_EQ(summary(rows), want);
  // Blank lines start no process; every identifier is passed trimmed.
  EXPECT_EQ(pkgutil.log(),
            (std::vector<std::string>{"--pkgs", "--pkg-info-plist com.example.tool",
                                      "--pkg-info-plist com.apple.pkg.Core", "--pkg-info-plist org.bin.thing",
                                      "--pkg-info-plist com.example.gone", "--pkg-info-plist noversion"}));
}

TEST(InventorySwPkgutil, Errors) {
  struct Case {
    const char* what;
    const char* pkgs;
    const char* extra;                // runs before the fake answers
    std::optional<std::string> info;  // of "com.a"
    const char* error;
  };
  const Case cases[] = {
      {"listing fails", "com.a\n", "[ \"$1\" = --pkgs ] && exit 1", std::nullopt, "pkgutil --pkgs failed"},
      {"info is no plist", "com.a\n", "", std::string("not a plist"), "parse pkg-info-plist"},
      {"info is an array", "com.a\n", "", kXmlArrayPlist, "pkg-info dictionary"},
      {"pkgutil gone after listing", "com.a\n", "[ \"$1\" = --pkgs ] && rm \"$0\"", xml_plist({}),
       "pkgutil --pkg-info-plist com.a"},
  };
  for (const auto& c : cases) {
    FakePkgutil pkgutil(c.pkgs, c.extra);
    if (c.info) pkgutil.info("com.a", *c.info);
    EXPECT_EQ(outcome(collectors::collect_darwin::collect_pkgutil_live("t0")), c.error) << c.what;
  }
  FakeTools none;  // no pkgutil at all
  EXPECT_EQ(outcome(collectors::collect_darwin::collect_pkgutil_live("t0")), "pkgutil --pkgs");
}

TEST(InventorySwPkgutil, AnInfoRunPastItsLimitLeavesThatReceiptOut) {
  CollectorToolLimits limits;
  limits.pkgutil = std::chrono::seconds(2);
  set_collector_tool_limits_for_test(limits);
  FakePkgutil pkgutil("com.example.hangs\ncom.example.ok\n", "[ \"$2\" = com.example.hangs ] && exec sleep 600");
  pkgutil.info("com.example.ok", xml_plist({{"pkg-version", "1"}}));
  const auto rows = collectors::collect_darwin::collect_pkgutil_live("t0");
  set_collector_tool_limits_for_test(std::nullopt);
  ASSERT_TRUE(rows) << rows.error().render();
  EXPECT_EQ(summary(*rows), (std::vector<Want>{{"com.example.ok", "1", "example"}}));
}

}  // namespace
