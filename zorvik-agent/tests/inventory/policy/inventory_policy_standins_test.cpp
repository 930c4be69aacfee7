// The security-policy collector and its direct probes run against the
// programs this system ships for the macOS tools: over fixture machine facts
// (read under ZORVIK_STANDIN_HOST_ROOT) and over this machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/policy/collect_policy_darwin.hpp"
#include "inventory/policy/direct_probes.hpp"
#include "platform/linux/host_tools.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::inventory::policy {
namespace {

using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

constexpr std::string_view kAt = "2026-01-02T03:04:05Z";

Deadline later() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(5);
}

class PolicyStandins : public ::testing::Test {
 protected:
  PolicyStandins() {
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("csrutil").parent_path());
  }
  ~PolicyStandins() override { zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt); }
  ScopedEnv env_;
};

std::string row_text(const PolicyRow& r) {
  return r.identifier + "|" + r.name + "|" + r.value.value_or("-") + "|" + (r.enforced ? "enforced" : "-") + "|" +
         (r.properties ? r.properties->dump() : "-");
}

std::vector<std::string> row_texts(const std::vector<PolicyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(r));
  return out;
}

const PolicyRow* find_row(const std::vector<PolicyRow>& rows, std::string_view identifier) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PolicyRow& r) { return r.identifier == identifier; });
  return it == rows.end() ? nullptr : &*it;
}

zorvik::testing::ProcessResult run_standin(const std::string& tool, std::vector<std::string> args) {
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path(tool).string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return zorvik::testing::run_process(o);
}

// A machine whose root is on LUKS under LVM, whose kernel is locked down,
// with one loaded module, one wired adapter (and a kernel software link), an
// HTTPS proxy and daily package-list refreshes.
TEST_F(PolicyStandins, FixtureMachine) {
  TempDir root;
  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"proc/self/mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n28 1 253:2 / / rw - ext4 /dev/x rw\n"},
           {"sys/dev/block/253:2/dm/uuid", "LVM-abc\n"},
           {"sys/dev/block/253:2/slaves/dm-0/dev", "253:0\n"},
           {"sys/dev/block/253:0/dm/uuid", "CRYPT-LUKS2-0123-root\n"},
           {"sys/dev/block/253:0/slaves/sda3/dev", "8:3\n"},
           {"sys/dev/block/8:3/partition", "3\n"},
           {"sys/kernel/security/lockdown", "none [integrity] confidentiality\n"},
           {"proc/modules", "vboxdrv 696320 2 vboxnetadp,vboxnetflt, Live 0xffffffffc0a00000 (OE)\n"},
           {"sys/module/vboxdrv/version", "7.0.14 r161095\n"},
           {"sys/module/vboxdrv/srcversion", "ABCDEF0123456789ABCDEF0\n"},
           {"sys/class/net/eth0/type", "1\n"},
           {"sys/class/net/eth0/flags", "0x1003\n"},
           {"sys/class/net/eth0/device/vendor", "0x8086\n"},
           {"sys/class/net/ifb0/type", "1\n"},
           {"sys/class/net/ifb0/flags", "0x82\n"},
           {"usr/bin/unattended-upgrade", ""},
           {"apt/empty.conf", ""},
       })
    root.write(rel, content);
  std::filesystem::create_directories(root / "apt/parts");
  auto apt = root.write("apt/apt.conf", "Dir::Etc::parts \"" + (root / "apt/parts").string() +
                                            "\";\nDir::Etc::main \"" + (root / "apt/empty.conf").string() +
                                            "\";\nAPT::Periodic::Update-Package-Lists \"1\";\n"
                                            "APT::Periodic::Unattended-Upgrade \"1\";\n");
  env_.set("ZORVIK_STANDIN_HOST_ROOT", root.path().string()).set("APT_CONFIG", apt.string());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env_.unset(name);
  env_.set("https_proxy", "http://user:pw@proxy.corp:3128/");

  const std::vector<std::string> probes = {
      "network/proxy/http|HTTP Proxy|off|-|-",
      "network/proxy/https|HTTPS Proxy|on|-|{\"host\":\"proxy.corp\",\"port\":\"3128\"}",
      "network/services|Network Services|1|-|{\"services\":[{\"enabled\":true,\"name\":\"eth0\"}]}",
      "extensions/kext/vboxdrv|vboxdrv|7.0.14|-|{\"index\":\"1\",\"uuid\":\"ABCDEF0123456789ABCDEF0\"}",
      "software_update/auto_check|Automatic Update Check|on|-|-",
      "software_update/auto_download|Automatic Update Download|off|-|-",
      "software_update/critical_update_install|Critical Update Auto-Install|on|-|-",
  };
  auto rows = collect_policy_darwin(kAt, later());
  std::vector<std::string> want = {"security/filevault|FileVault|on|enforced|-",
                                   "security/sip|System Integrity Protection|on|enforced|-"};
  want.insert(want.end(), probes.begin(), probes.end());
  EXPECT_EQ(row_texts(rows), want);
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "security_setting");
    EXPECT_EQ(r.source, "macos_security");
    EXPECT_EQ(r.collected_at, kAt);
  }
  EXPECT_EQ(row_texts(collect_direct_state_probes(kAt, later())), probes);
}

// This machine: the FileVault and SIP rows are there exactly when fdesetup
// and csrutil have a fact to answer from, and the network services are the
// links system_profiler lists.
TEST_F(PolicyStandins, ThisMachine) {
  env_.unset("ZORVIK_STANDIN_HOST_ROOT");
  auto rows = collect_policy_darwin(kAt, later());
  struct Case {
    const char* identifier;
    const char* tool;
    const char* on;  // the tool's answer for "on"
  };
  for (const Case& c : {Case{"security/filevault", "fdesetup", "FileVault is On.\n"},
                        Case{"security/sip", "csrutil", "System Integrity Protection status: enabled.\n"}}) {
    SCOPED_TRACE(c.identifier);
    auto answer = run_standin(c.tool, {"status"});
    const PolicyRow* row = find_row(rows, c.identifier);
    ASSERT_EQ(row != nullptr, answer.status == 0) << answer.out << answer.err;
    if (row) {
      EXPECT_EQ(row->value, answer.out == c.on ? "on" : "off");
    }
  }
  auto profile = run_standin("system_profiler", {"-json", "SPNetworkDataType"});
  ASSERT_EQ(profile.status, 0);
  std::vector<std::string> links;
  const auto doc = zorvik::Json::parse(profile.out);
  for (const auto& s : doc.at("SPNetworkDataType")) links.push_back(s.at("_name"));
  std::vector<std::string> services;
  if (const PolicyRow* row = find_row(rows, "network/services"))
    for (const auto& s : row->properties->at("services")) services.push_back(s.at("name"));
  std::sort(links.begin(), links.end());
  EXPECT_EQ(services, links);
}

}  // namespace
}  // namespace zorvik_agent::inventory::policy
