// The driver collector: kernel and system extension bundles and their
// Info.plist versions, the folders searched, Linux kernel modules under a proc
// root, the virtual adapters of both network collectors and the final
// first-wins pass across sources.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "common/text.hpp"
#include "inventory/collectors/collect_drivers.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/host_paths.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"

namespace zorvik_agent::inventory::collectors::collect_drivers {
namespace {

using zorvik::testing::FakeTools;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_agent::testing::xml_plist;

constexpr std::string_view kAt = "2026-12-17T10:00:00Z";

// "source|name|version" of each row.
std::vector<std::string> lines(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.source + "|" + r.name + "|" + r.version);
  return out;
}

// `xml` converted to the binary encoding by plistutil.
std::string binary_plist(const std::string& xml) {
  TempDir dir;
  const auto in = dir.write("in.plist", xml);
  const auto out = dir / "out.plist";
  const auto run = zorvik::testing::run_process(
      {.args = {"/usr/bin/plistutil", "-i", in.string(), "-o", out.string(), "-f", "bin"}});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string bytes = zorvik::testing::read_all(out);
  EXPECT_TRUE(bytes.starts_with("bplist00"));
  return bytes;
}

// Every setting unset, the fixed folders under an empty host root and a
// system_profiler that fails, so each test turns on only what it looks at.
class Drivers : public ::testing::Test {
 protected:
  Drivers() {
    for (const char* name :
         {"ZORVIK_SBOM_KEXT_ROOTS", "ZORVIK_SBOM_SYSEXT_ROOTS", "ZORVIK_SBOM_PROC_ROOT", "ZORVIK_SBOM_NET_ROOT"})
      env_.unset(name);
    set_host_root_for_test(host_.path());
    tools_.add("system_profiler", "exit 1");
  }
  ~Drivers() override { set_host_root_for_test(std::nullopt); }

  // A bundle folder `rel` under `dir` with the given Info.plist bytes.
  static void bundle(const TempDir& dir, const std::string& rel, const std::string& info) {
    dir.write(rel + "/Contents/Info.plist", info);
  }

  TempDir host_;
  TempDir fx_;
  FakeTools tools_;
  ScopedEnv env_;
};

TEST_F(Drivers, RowsCarryTheFixedDriverFields) {
  inventory::store::InventoryRow expected;
  expected.kind = "driver";
  expected.source = "kext";
  expected.name = "com.acme.K";
  expected.version = "2";
  expected.vendor = "macos";
  expected.collected_at = std::string(kAt);
  EXPECT_EQ(driver_row("kext", "com.acme.K", "2", "macos", kAt), expected);

  // The adapter row is a driver row with an empty version and the given vendor.
  expected.source = "kmod";
  expected.name = "br0 (virtual network adapter: bridge)";
  expected.version = "";
  expected.vendor = std::nullopt;
  EXPECT_EQ(virtual_network_software_row("kmod", "br0", std::nullopt, std::nullopt, std::nullopt, "bridge", kAt),
            expected);
}

TEST_F(Drivers, KernelAndSystemExtensionsReadTheirVersionKeysInOppositeOrders) {
  const std::string both = xml_plist(
      {{"CFBundleIdentifier", "com.acme.both"}, {"CFBundleVersion", "1.2.3"}, {"CFBundleShortVersionString", "1.2"}});
  const std::string non_string_version =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.acme.int</string>"
      "<key>CFBundleVersion</key><integer>7</integer><key>CFBundleShortVersionString</key><string>7.0</string>"
      "</dict></plist>";
  const std::string non_string_identifier =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer>"
      "</dict></plist>";
  struct Case {
    const char* label;
    std::string info;
    std::optional<std::string> kext;  // "name|version"; none when no row
    std::optional<std::string> sysext;
  };
  const std::vector<Case> cases = {
      {"both keys", both, "com.acme.both|1.2.3", "com.acme.both|1.2"},
      {"both keys, binary", binary_plist(both), "com.acme.both|1.2.3", "com.acme.both|1.2"},
      {"build version only", xml_plist({{"CFBundleIdentifier", "com.acme.v"}, {"CFBundleVersion", "9"}}),
       "com.acme.v|9", "com.acme.v|9"},
      {"marketing version only",
       xml_plist({{"CFBundleIdentifier", "com.acme.s"}, {"CFBundleShortVersionString", "4.1"}}), "com.acme.s|4.1",
       "com.acme.s|4.1"},
      {"neither key", xml_plist({{"CFBundleIdentifier", "com.acme.none"}}), "com.acme.none|", "com.acme.none|"},
      {"a version that is not a string counts as missing", non_string_version, "com.acme.int|7.0", "com.acme.int|7.0"},
      {"no identifier", xml_plist({{"CFBundleVersion", "1"}}), std::nullopt, std::nullopt},
      {"identifier not a string", non_string_identifier, std::nullopt, std::nullopt},
      {"top level not a dictionary", zorvik_agent::testing::kXmlArrayPlist, std::nullopt, std::nullopt},
      {"not a property list", "garbage", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir kexts;
    TempDir sysexts;
    bundle(kexts, "X.kext", c.info);
    bundle(sysexts, "X.systemextension", c.info);
    env_.set("ZORVIK_SBOM_KEXT_ROOTS", kexts.path().string());
    env_.unset("ZORVIK_SBOM_SYSEXT_ROOTS");
    const auto kext_rows = collect_drivers(kAt);
    env_.unset("ZORVIK_SBOM_KEXT_ROOTS");
    env_.set("ZORVIK_SBOM_SYSEXT_ROOTS", sysexts.path().string());
    const auto sysext_rows = collect_drivers(kAt);

    const auto expect = [](const Rows& rows, const char* source, const std::optional<std::string>& want) {
      if (!want) {
        EXPECT_EQ(lines(rows), std::vector<std::string>{});
        return;
      }
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].source + "|" + rows[0].name + "|" + rows[0].version, std::string(source) + "|" + *want);
      EXPECT_EQ(rows[0].vendor, "macos");
      EXPECT_EQ(rows[0].collected_at, kAt);
    };
    expect(kext_rows, "kext", c.kext);
    expect(sysext_rows, "sysext", c.sysext);
  }
}

TEST_F(Drivers, OnlyDirectKextFoldersWithTheExactSuffixAreRead) {
  const auto info = [](const std::string& id) { return xml_plist({{"CFBundleIdentifier", id}}); };
  bundle(fx_, "Good.kext", info("good"));
  bundle(fx_, ".kext", info("bare-suffix"));
  bundle(fx_, "Caps.KEXT", info("capitals"));
  bundle(fx_, "Good.kext/Contents/PlugIns/Inner.kext", info("nested"));
  bundle(fx_, "Sub/Deep.kext", info("below"));
  bundle(fx_, "Bad\xff.kext", info("not-utf8"));
  fx_.write("file.kext", info("plain-file"));
  env_.set("ZORVIK_SBOM_KEXT_ROOTS", fx_.path().string());
  auto names = lines(collect_drivers(kAt));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kext|bare-suffix|", "kext|good|"}));
}

TEST_F(Drivers, DefaultFoldersInOrderWithTheFirstCopyWinning) {
  const auto info = [](const std::string& id, const std::string& v) {
    return xml_plist({{"CFBundleIdentifier", id}, {"CFBundleVersion", v}});
  };
  const TempDir& host = host_;
  bundle(host, "Library/Extensions/Same.kext", info("com.same", "1"));
  bundle(host, "Library/Extensions/Moved.kext", info("com.moved", "1"));
  bundle(host, "System/Library/Extensions/Same.kext", info("com.same", "1"));
  bundle(host, "System/Library/Extensions/Moved.kext", info("com.moved", "2"));
  bundle(host, "Library/Apple/System/Library/Extensions/Apple.kext", info("com.apple", "3"));
  bundle(host, "Library/SystemExtensions/ABC/Net.systemextension", info("com.net", "5"));

  // Unset and empty settings both fall back to the defaults.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty settings" : "unset settings");
    if (value) {
      env_.set("ZORVIK_SBOM_KEXT_ROOTS", value);
      env_.set("ZORVIK_SBOM_SYSEXT_ROOTS", value);
    }
    auto rows = lines(collect_drivers(kAt));
    // Listing order inside a folder is the file system's.
    std::sort(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(rows, (std::vector<std::string>{"kext|com.moved|1", "kext|com.same|1", "kext|com.moved|2",
                                              "kext|com.apple|3", "sysext|com.net|5"}));
  }
}

TEST_F(Drivers, ColonRootsKeepEveryPiece) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/a", std::vector<std::string>{"/a"}},
      {"a::b", std::vector<std::string>{"a", "", "b"}},
      {":", std::vector<std::string>{"", ""}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value)
      env_.set("ZORVIK_SBOM_KEXT_ROOTS", *value);
    else
      env_.unset("ZORVIK_SBOM_KEXT_ROOTS");
    const auto got = colon_roots("ZORVIK_SBOM_KEXT_ROOTS");
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.string());
    EXPECT_EQ(texts, *want);
  }

  // Each piece is searched in order; the empty one lists nothing.
  TempDir a;
  TempDir b;
  bundle(a, "A.kext", xml_plist({{"CFBundleIdentifier", "com.a"}}));
  bundle(b, "B.kext", xml_plist({{"CFBundleIdentifier", "com.b"}}));
  env_.set("ZORVIK_SBOM_KEXT_ROOTS", a.path().string() + "::" + b.path().string() + ":/nonexistent");
  EXPECT_EQ(lines(collect_drivers(kAt)), (std::vector<std::string>{"kext|com.a|", "kext|com.b|"}));
}

TEST_F(Drivers, SystemExtensionSearchStopsBelowLevelFourAndAtEachBundle) {
  fs::create_directories(fx_ / "a/b/c/d/Four.systemextension/Contents/Inner.systemextension");
  fs::create_directories(fx_ / "a/b/c/d/e/Five.systemextension");
  fs::create_directories(fx_ / "Top.systemextension");
  fs::create_directories(fx_ / "x/Caps.SYSTEMEXTENSION");
  fx_.write("x/File.systemextension", "");
  std::vector<fs::path> found;
  find_system_extensions(fx_.path(), 0, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{fx_ / "Top.systemextension", fx_ / "a/b/c/d/Four.systemextension"}));

  // A link loop ends at the depth bound; what it reaches again is the same
  // bundle.
  fs::create_directory_symlink("..", fx_ / "x/back");
  found.clear();
  find_system_extensions(fx_.path(), 0, found);
  std::set<std::string> names;
  for (const auto& p : found) names.insert(p.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Top.systemextension", "Four.systemextension"}));

  // Starting deeper lowers the bound by as many levels.
  found.clear();
  find_system_extensions(fx_ / "a", 1, found);
  EXPECT_EQ(found, (std::vector<fs::path>{fx_ / "a/b/c/d/Four.systemextension"}));
  found.clear();
  find_system_extensions(fx_ / "a", 2, found);
  EXPECT_TRUE(found.empty());
}

TEST_F(Drivers, KernelModulesComeFromTheProcRoot) {
  fx_.write("proc/modules",
            "nf_tables 348160 1 nft_compat, Live 0x0000000000000000\r\n"
            "\n"
            "  \t\r\n"
            "\tbridge 311296 0 - Live 0x0000000000000000\n"
            "nf_tables 348160 1 - Live 0x0000000000000000\n"
            "noversion 1 0 - Live 0x0\n"
            "../../outside 1 0 - Live 0x0\n"
            ".. 1 0 - Live 0x0\n"
            "last");
  fx_.write("sys/module/nf_tables/version", "1.0\n");
  fx_.write("sys/module/bridge/version", "  2.3 \t\n");
  fx_.write("sys/module/last/version", "bad\xff");
  fx_.write("outside/version", "read");
  fx_.write("sys/version", "read");
  env_.set("ZORVIK_SBOM_PROC_ROOT", (fx_ / "sys/module").string());  // neither file there: no rows
  EXPECT_TRUE(collect_drivers(kAt).empty());

  env_.set("ZORVIK_SBOM_PROC_ROOT", fx_.path().string() + "/");
  const auto rows = collect_drivers(kAt);
  EXPECT_EQ(lines(rows), (std::vector<std::string>{"kmod|nf_tables|1.0", "kmod|bridge|2.3", "kmod|noversion|",
                                                   "kmod|../../outside|", "kmod|..|", "kmod|last|"}));
  for (const auto& r : rows) EXPECT_EQ(r.vendor, "linux");

  fx_.write("proc/modules", "nf_tables 1\n\xff\n");  // not UTF-8: nothing
  EXPECT_TRUE(collect_drivers(kAt).empty());
}

TEST_F(Drivers, KernelModulesOfThisHost) {
  env_.set("ZORVIK_SBOM_PROC_ROOT", "/");
  // What the kernel lists, read independently: names in order, first wins.
  std::vector<std::string> want;
  std::ifstream list("/proc/modules");
  for (std::string line; list && std::getline(list, line);) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    std::string version;
    std::ifstream vf("/sys/module/" + name + "/version");
    if (vf) version = zorvik::trim(std::string(std::istreambuf_iterator<char>(vf), {}));
    const std::string entry = "kmod|" + name + "|" + version;
    if (std::find(want.begin(), want.end(), entry) == want.end()) want.push_back(entry);
  }
  EXPECT_EQ(lines(collect_drivers(kAt)), want);
}

TEST_F(Drivers, VirtualAdaptersOfBothNetworkCollectors) {
  // A Linux interface folder without a device link is virtual.
  fx_.write("net/dummy0/address", "02:00:00:00:00:01\n");
  fx_.write("net/dummy0/uevent", "DEVTYPE=dummy\n");
  env_.set("ZORVIK_SBOM_NET_ROOT", (fx_ / "net").string());
  const std::vector<std::string> linux_row = {"kmod|dummy0 (virtual network adapter: dummy, mac 02:00:00:00:00:01)|"};

  struct Case {
    const char* label;
    std::string profiler;  // the fake system_profiler's script
    std::vector<std::string> mac_rows;
  };
  const auto doc = fx_.write("sp.json", R"({"SPNetworkDataType":[
    {"_name":"Ethernet","interface":"en0","type":"Ethernet","Ethernet":{"MAC Address":"aa:bb:cc:dd:ee:ff"}},
    {"_name":"VLAN 10","interface":"vlan0","type":"Ethernet","MAC Address":"11:22:33:44:55:66"}]})");
  const std::vector<Case> cases = {
      {"a virtual service",
       "cat '" + doc.string() + "'",
       {"sysext|VLAN 10 (virtual network adapter: vlan, mac 11:22:33:44:55:66)|"}},
      {"a failing run", "exit 1", {}},
      {"no output", "exit 0", {}},
      {"no such program", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.profiler.empty())
      fs::remove(tools_.path() / "system_profiler");
    else
      tools_.add("system_profiler", c.profiler);
    auto want = c.mac_rows;
    want.insert(want.end(), linux_row.begin(), linux_row.end());
    const auto rows = collect_drivers(kAt);
    EXPECT_EQ(lines(rows), want);
    for (const auto& r : rows) EXPECT_FALSE(r.vendor.has_value());
  }

  // This host's interfaces give what the Linux scan itself gives.
  env_.set("ZORVIK_SBOM_NET_ROOT", "/sys/class/net");
  const auto scan = portable::collect_hw_linux::collect_virtual_net_software("/sys/class/net", kAt);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(collect_drivers(kAt), dedup_rows(*scan));
  env_.set("ZORVIK_SBOM_NET_ROOT", "");
  EXPECT_TRUE(collect_drivers(kAt).empty());
}

TEST_F(Drivers, OneRowPerNameAndVersionAcrossSources) {
  const auto info = [](const std::string& id, const std::string& v) {
    return xml_plist({{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", v}});
  };
  TempDir k1;
  TempDir k2;
  bundle(k1, "A.kext", info("com.shared", "1"));
  bundle(k2, "A.kext", info("com.shared", "1"));  // a later folder's copy
  bundle(k2, "B.kext", info("com.only-kext", "1"));
  bundle(fx_, "sys/One.systemextension", info("com.shared", "1"));
  bundle(fx_, "sys/Two.systemextension", info("com.shared", "2"));
  fx_.write("proc/modules", "com.shared 1 0\n");
  fx_.write("sys/module/com.shared/version", "2\n");
  env_.set("ZORVIK_SBOM_KEXT_ROOTS", k1.path().string() + ":" + k2.path().string());
  env_.set("ZORVIK_SBOM_SYSEXT_ROOTS", (fx_ / "sys").string());
  env_.set("ZORVIK_SBOM_PROC_ROOT", fx_.path().string());
  auto rows = lines(collect_drivers(kAt));
  EXPECT_EQ(rows, (std::vector<std::string>{"kext|com.shared|1", "kext|com.only-kext|1", "sysext|com.shared|2"}));
}

TEST_F(Drivers, UnreadableFoldersAndFilesOnlyLoseTheirOwnRows) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  fs::permissions(fx_.path(), static_cast<fs::perms>(0755));
  const auto info = [](const std::string& id) { return xml_plist({{"CFBundleIdentifier", id}}); };
  bundle(fx_, "closed/A.kext", info("com.closed"));
  bundle(fx_, "open/B.kext", info("com.open"));
  bundle(fx_, "open/C.kext", info("com.hidden-plist"));
  bundle(fx_, "sys/deep/D.systemextension", info("com.sys"));
  bundle(fx_, "sys/shut/E.systemextension", info("com.shut"));
  fx_.write("root/proc/modules", "m 1 0\n");
  fx_.write("root/sys/module/m/version", "3\n");
  for (const char* p :
       {"closed", "open", "open/B.kext", "open/B.kext/Contents", "sys", "sys/deep", "sys/deep/D.systemextension",
        "sys/deep/D.systemextension/Contents", "root", "root/proc", "root/sys", "root/sys/module", "root/sys/module/m"})
    fs::permissions(fx_ / p, static_cast<fs::perms>(0755));
  for (const char* p :
       {"open/B.kext/Contents/Info.plist", "sys/deep/D.systemextension/Contents/Info.plist", "root/proc/modules"})
    fs::permissions(fx_ / p, static_cast<fs::perms>(0644));
  fs::permissions(fx_ / "closed", static_cast<fs::perms>(0700));
  fs::permissions(fx_ / "sys/shut", static_cast<fs::perms>(0700));
  fs::permissions(fx_ / "open/C.kext/Contents/Info.plist", static_cast<fs::perms>(0600));
  // The version file is unreadable: the module stays, without a version.
  fs::permissions(fx_ / "root/sys/module/m/version", static_cast<fs::perms>(0600));
  env_.set("ZORVIK_SBOM_KEXT_ROOTS", (fx_ / "closed").string() + ":" + (fx_ / "open").string());
  env_.set("ZORVIK_SBOM_SYSEXT_ROOTS", (fx_ / "sys").string());
  env_.set("ZORVIK_SBOM_PROC_ROOT", (fx_ / "root").string());
  const auto got = zorvik::testing::run_as_test_user([] {
    std::string out;
    for (const auto& line : lines(collect_drivers(kAt))) out += line + "\n";
    return out;
  });
  EXPECT_EQ(got, "kext|com.open|\nsysext|com.sys|\nkmod|m|\n");
}

}  // namespace
}  // namespace zorvik_agent::inventory::collectors::collect_drivers
