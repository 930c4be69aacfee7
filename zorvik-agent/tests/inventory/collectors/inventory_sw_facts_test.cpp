// The machine's facts: the release file's ID and VERSION_ID, the fallback to
// "macos" and sw_vers, and the kernel release from the real uname.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::testing;
using zorvik::testing::FakeTools;
using zorvik::testing::must;
using zorvik::testing::TempDir;

TEST(InventorySwFacts, ReleaseFileIdAndVersionId) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nID=\"debian\"\nVERSION_ID=\"12\"\n", {{"debian", "12"}}},
      {"ID='arch'\nVERSION_ID='1'\n", {{"'arch'", "'1'"}}},  // single quotes are kept
      {"ID=first\nID=second\r\nVERSION_ID=9\r\n", {{"second", "9"}}},
      {"ID=debian\n", {{"debian", ""}}},
      {"ID=\n", {{"", ""}}},
      {"VERSION_ID=14.5\n", std::nullopt},
      {" ID=padded\nID_LIKE=debian\nVERSION=12\n", std::nullopt},  // no line starts "ID="
      {"ID=caf\xC3\xA9\n", {{"caf\xC3\xA9", ""}}},
      {"ID=bad\xFF\n", std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto got = collectors::collect_linux::read_os_release(dir.write("os-release", c.text));
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->id, c.want->first) << c.text;
    EXPECT_EQ(got->version_id.value_or(""), c.want->second) << c.text;
  }
  EXPECT_FALSE(collectors::collect_linux::read_os_release(dir / "missing"));
}

TEST(InventorySwFacts, OsRowFromTheReleaseFileOrMacosAndSwVers) {
  const std::string uname = must(zorvik_core::platform::run_command("/usr/bin/uname", {"-r"}));
  struct Case {
    const char* release;  // null: no release file
    const char* sw_vers;  // the fake's body
    const char* name;
    const char* version;
    bool sw_vers_runs;
  };
  const Case cases[] = {
      {"ID=\"debian\"\nVERSION_ID=\"12\"\n", "echo 14.5", "debian", "12", false},
      {"ID=\n", "echo 14.5", "", "", false},  // an empty ID is still an ID
      {"VERSION_ID=1\n", "echo '  14.5 '", "macos", "14.5", true},
      {nullptr, "printf ' \\n\\t\\n'", "macos", "", true},
      {nullptr, "echo 14.5; exit 1", "macos", "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTools tools;
    tools.add("sw_vers", "echo \"$@\" >> " + (dir / "sw_vers.log").string() + "\n" + c.sw_vers);
    const auto release = c.release ? dir.write("os-release", c.release) : dir / "none";
    auto rows = must(collectors::collect_linux::collect_os_kernel_agent("2026-01-01T00:00:00Z", "9.8.7", release));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0],
              collectors::collect_linux::inventory_fact_row("os", "os", c.name, c.version, "2026-01-01T00:00:00Z"))
        << c.sw_vers;
    EXPECT_EQ(rows[1],
              collectors::collect_linux::inventory_fact_row("kernel", "os", "darwin", uname, "2026-01-01T00:00:00Z"));
    EXPECT_EQ(rows[2], collectors::collect_linux::inventory_fact_row("agent", "zorvik", "zorvik-agent", "9.8.7",
                                                                     "2026-01-01T00:00:00Z"));
    EXPECT_TRUE(rows[0].scope == "machine" && rows[0].arch.empty() && !rows[0].vendor &&
                rows[0].tenant.device_id.empty());
    EXPECT_EQ(log_lines(dir / "sw_vers.log"),
              c.sw_vers_runs ? std::vector<std::string>{"-productVersion"} : std::vector<std::string>{});
  }
}

TEST(InventorySwFacts, WithoutAnIdTheSwVersStandInGivesTheProductVersion) {
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("sw_vers").parent_path());
  TempDir dir;
  auto rows = collectors::collect_linux::collect_os_kernel_agent("t0", "1", dir.write("os-release", "VERSION_ID=99\n"));
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
  // The stand-in answers from this host's own release file.
  const auto host = collectors::collect_linux::read_os_release(collectors::collect_linux::kOsReleasePath);
  ASSERT_TRUE(rows && host);
  EXPECT_EQ((*rows)[0].name, "macos");
  EXPECT_EQ((*rows)[0].version, host->version_id.value_or(""));
}

}  // namespace
