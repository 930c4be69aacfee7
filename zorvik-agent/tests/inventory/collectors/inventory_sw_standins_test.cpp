// The software collectors run against the pkgutil and sw_vers programs this
// system ships for the macOS tools: over a fixture package database (read
// under ZORVIK_STANDIN_HOST_ROOT) and over this machine's own.

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "inventory/collectors/collect_darwin.hpp"
#include "inventory/collectors/collect_linux.hpp"
#include "platform/linux/host_tools.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::inventory {
namespace {

using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

class SwStandins : public ::testing::Test {
 protected:
  SwStandins() {
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("pkgutil").parent_path());
  }
  ~SwStandins() override { zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt); }
  ScopedEnv env_;
};

std::string row_text(const inventory::store::InventoryRow& r) {
  return r.kind + "|" + r.source + "|" + r.name + "|" + r.version + "|" + r.vendor.value_or("-");
}

std::vector<std::string> row_texts(const std::vector<inventory::store::InventoryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(r));
  return out;
}

std::string kernel_release() {
  utsname u{};
  return ::uname(&u) == 0 ? u.release : "";
}

TEST_F(SwStandins, FixtureDatabaseAndReleaseFile) {
  TempDir root;
  root.write("var/lib/dpkg/status",
             "Package: alpha-tool\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1:1.2-3\n"
             "Description: a\n tool\n\n"
             "Package: gone-tool\nStatus: deinstall ok config-files\nArchitecture: amd64\nVersion: 0.9\n\n"
             "Package: libmulti\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n"
             "Version: 2.0\n");
  env_.set("ZORVIK_STANDIN_HOST_ROOT", root.path().string());
  auto rows = collectors::collect_darwin::collect_pkgutil_live(kAt);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(row_texts(*rows), (std::vector<std::string>{"application|pkgutil|alpha-tool|1:1.2-3|-",
                                                        "application|pkgutil|libmulti:amd64|2.0|-"}));
  for (const auto& r : *rows) EXPECT_EQ(r.collected_at, kAt);

  // An empty database is no receipts; none at all fails the sweep.
  root.write("var/lib/dpkg/status", "");
  rows = collectors::collect_darwin::collect_pkgutil_live(kAt);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  std::filesystem::remove(root / "var/lib/dpkg/status");
  EXPECT_FALSE(collectors::collect_darwin::collect_pkgutil_live(kAt).has_value());

  auto release = root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=\"debian\"\nVERSION_ID='12'\n");
  auto os = collectors::collect_linux::collect_os_kernel_agent(kAt, "1.2.3", release);
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(row_texts(*os),
            (std::vector<std::string>{"os|os|debian|'12'|-", "kernel|os|darwin|" + kernel_release() + "|-",
                                      "agent|zorvik|zorvik-agent|1.2.3|-"}));
}

// This machine's own records: dpkg has a receipt with the version dpkg
// itself reports, and the os row names the release file's ID. The receipts
// are read from a sample of this machine's package database (dpkg's own
// record and the first few others, as the file has them): the collector
// starts one tool run per package, and a whole database of some thousand
// packages would make this a test of the machine's speed.
TEST_F(SwStandins, ThisMachine) {
  auto status = zorvik::read_file("/var/lib/dpkg/status");
  ASSERT_TRUE(status.has_value());
  std::string sample;
  int kept = 0;
  for (std::size_t at = 0; at < status->size();) {
    std::size_t end = status->find("\n\n", at);
    end = end == std::string::npos ? status->size() : end + 2;
    const std::string stanza = status->substr(at, end - at);
    at = end;
    if (stanza.starts_with("Package: dpkg\n") || kept < 24) {
      sample += stanza;
      if (!sample.ends_with("\n\n")) sample += sample.ends_with("\n") ? "\n" : "\n\n";
      ++kept;
    }
  }
  TempDir root;
  root.write("var/lib/dpkg/status", sample);
  env_.set("ZORVIK_STANDIN_HOST_ROOT", root.path().string());
  auto rows = collectors::collect_darwin::collect_pkgutil_live(kAt);
  env_.unset("ZORVIK_STANDIN_HOST_ROOT");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  zorvik::testing::RunOptions query;
  query.args = {"/usr/bin/dpkg-query", "-W", "-f=${Version}", "dpkg"};
  auto dpkg = zorvik::testing::run_process(query);
  ASSERT_EQ(dpkg.status, 0);
  EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "dpkg"; }), 1);
  auto dpkg_row = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "dpkg"; });
  ASSERT_NE(dpkg_row, rows->end());
  EXPECT_EQ(row_text(*dpkg_row), "application|pkgutil|dpkg|" + dpkg.out + "|-");

  auto os = collectors::collect_linux::collect_os_kernel_agent(kAt, "1.2.3");
  ASSERT_TRUE(os.has_value());
  ASSERT_EQ(os->size(), 3u);
  auto release = read_os_release();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ((*os)[0].name, release->id);
  EXPECT_EQ((*os)[1].version, kernel_release());
}

}  // namespace
}  // namespace zorvik_agent::inventory
