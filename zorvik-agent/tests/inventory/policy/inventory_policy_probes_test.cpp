// The direct security probes against fake tools: every probe's parsing in
// one run, the screen-lock answers, the deadline, and a tool that never ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "inventory/policy/direct_probes.hpp"
#include "inventory/policy/inventory_policy_tools.hpp"
#include "testing/eventually.hpp"

namespace {

namespace policy = zorvik_agent::inventory::policy;
using zorvik_agent::testing::PolicyTools;
using zorvik_agent::testing::row_lines;
using namespace std::chrono_literals;

const auto kFuture = std::chrono::steady_clock::now() + std::chrono::hours(1);

const char* kAccountPolicies = R"(Getting global account policies
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>policyCategoryPasswordContent</key>
  <array>
    <dict>
      <key>policyIdentifier</key><string>MinLength</string>
      <key>policyContent</key><string>policyAttributePassword matches '.{8,}+'</string>
      <key>policyContentDescription</key><dict><key>en</key><string>At least 8 characters</string></dict>
    </dict>
    <string>not a policy</string>
    <dict><key>policyContent</key><string>policyAttributePassword matches '.*[0-9].*'</string></dict>
    <dict><key>policyParameters</key><dict/></dict>
  </array>
  <key>policyCategoryAuthentication</key>
  <array><dict><key>policyIdentifier</key><string> Lockout </string><key>policyContent</key><string>failed &lt; 5</string></dict></array>
  <key>policyCategoryCustomThing</key>
  <array><dict><key>policyContent</key><string>c</string></dict></array>
  <key>otherKey</key>
  <array><dict><key>policyContent</key><string>ignored</string></dict></array>
</dict>
</plist>)";

// Every tool answering as a Mac would, each parse's awkward lines included.
void add_answering_tools(PolicyTools& t) {
  t.add("socketfilterfw", R"sh(case "$1" in
  --getglobalstate) echo "Firewall is enabled. (State = 1)";;
  --getstealthmode) echo "Firewall stealth mode is off";;
  --getblockall) echo "Firewall has block all state set to disabled.";;
  --getallowsigned) printf 'Automatically allow built-in signed software ENABLED.\r\nsomething else\nAutomatically allow downloaded signed software DISABLED.\n';;
esac)sh");
  t.answer("sysadminctl", "", 0, "2026-01-01 sysadminctl[1:2] screenLock delay is 300 seconds");
  t.answer("pwpolicy", kAccountPolicies);
  t.answer("scutil", R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 8080
  HTTPProxy : proxy.example.com
  HTTPSEnable : 0
  : empty key
})");
  t.answer("networksetup", R"(An asterisk (*) denotes that a network service is disabled.
Wi-Fi
*Bluetooth PAN

**
Thunderbolt Bridge)");
  t.answer("systemextensionsctl",
           "1 extension(s)\n"
           "--- com.apple.system_extension.network_extension\n"
           "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
           "*\t*\tABCDE12345\tcom.example.netext (1.2.3/45)\tExample Net\t[activated enabled]\n"
           "*\t\tTEAM2\tcom.example.five (2.0))\t\n"
           "*\t*\tTEAM3\t\tNo Bundle\t[x]\n"
           "too\tfew\tfields");
  t.answer("kmutil", R"(Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>
    1  150 0xffffff8000c00000 0x1000     0x1000     com.apple.kpi.bsd (21.1.0) 4A1E0D <>
  180    0 0xffffff7f9a1b2000 0x5000     0x5000     com.example.driver (3.1.4) 1234-ABCD <8 6 5 3 1>
  -1    0 0xffffff7f9a1b2000 0x5000     0x5000     com.example.negative (1) 99 <>
  181    0 0xffffff7f9a1b2000 0x5000     0x5000     com.example.short)");
  t.answer("softwareupdate", "Automatic check is turned on");
  t.add("defaults", R"sh(case "$3" in
  AutomaticDownload) echo 1;;
  ConfigDataInstall) echo 0;;
  CriticalUpdateInstall) echo " 2 ";;
  *) echo "does not exist" >&2; exit 1;;
esac)sh");
}

TEST(PolicyDirectProbes, EveryProbeReadsItsToolInOrder) {
  PolicyTools tools;
  add_answering_tools(tools);
  const auto rows = policy::collect_direct_state_probes("2026-01-01T00:00:00Z", kFuture);
  const std::vector<std::string> expected = {
      "firewall/global_state | Application Firewall | on | enforced | -",
      "firewall/stealth_mode | Firewall Stealth Mode | off | - | -",
      "firewall/block_all | Firewall Block All Incoming | off | - | -",
      "firewall/allow_signed_builtin | Firewall Allow Signed Built-in Software | on | - | -",
      "firewall/allow_signed_downloaded | Firewall Allow Signed Downloaded Software | off | - | -",
      R"(passcode/screen_lock | Screen Lock | 300 | enforced | {"grace_period_seconds":"300"})",
      R"(MinLength | Password Content Policy | At least 8 characters | - | {"policy_content":"policyAttributePassword matches '.{8,}+'","policy_identifier":"MinLength"})",
      R"(account_policy/policyCategoryPasswordContent/2 | Password Content Policy | policyAttributePassword matches '.*[0-9].*' | - | {"policy_content":"policyAttributePassword matches '.*[0-9].*'"})",
      R"(Lockout | Account Lockout Policy | failed < 5 | - | {"policy_content":"failed < 5","policy_identifier":" Lockout "})",
      R"(account_policy/policyCategoryCustomThing/0 | CustomThing | c | - | {"policy_content":"c"})",
      R"(network/proxy/http | HTTP Proxy | on | - | {"host":"proxy.example.com","port":"8080"})",
      "network/proxy/https | HTTPS Proxy | off | - | -",
      R"(network/services | Network Services | 3 | - | {"services":[{"enabled":true,"name":"Wi-Fi"},{"enabled":false,"name":"Bluetooth PAN"},{"enabled":true,"name":"Thunderbolt Bridge"}]})",
      R"(extensions/system_extension/com.example.netext | Example Net | activated enabled | - | {"active":"*","team_id":"ABCDE12345","version":"1.2.3/45"})",
      R"(extensions/system_extension/com.example.five | com.example.five | * | - | {"active":"","team_id":"TEAM2","version":"2.0"})",
      R"(extensions/kext/com.example.driver | com.example.driver | 3.1.4 | - | {"index":"180","uuid":"1234-ABCD"})",
      "software_update/auto_check | Automatic Update Check | on | - | -",
      "software_update/auto_download | Automatic Update Download | on | - | -",
      "software_update/config_data_install | Config Data Auto-Install | off | - | -",
      "software_update/critical_update_install | Critical Update Auto-Install | 2 | - | -",
  };
  EXPECT_EQ(row_lines(rows), expected);
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "security_setting");
    EXPECT_EQ(r.source, "macos_security");
    EXPECT_EQ(r.scope, "machine");
    EXPECT_FALSE(r.authority);
    EXPECT_EQ(r.collected_at, "2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(tools.calls().front(), "socketfilterfw --getglobalstate");
  EXPECT_EQ(tools.calls().back(),
            "defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticallyInstallMacOSUpdates");
}

TEST(PolicyDirectProbes, ScreenLockAnswersOnEitherStream) {
  const struct {
    const char* out;
    const char* err;
    int status;
    const char* row;  // nullptr: no row
  } cases[] = {
      {"", "screenLock delay is 300 seconds", 0,
       R"(passcode/screen_lock | Screen Lock | 300 | enforced | {"grace_period_seconds":"300"})"},
      {"screenLock delay is 0 seconds", "", 0,
       R"(passcode/screen_lock | Screen Lock | 0 | - | {"grace_period_seconds":"0"})"},
      {"screenLock is off", "", 0, "passcode/screen_lock | Screen Lock | off | - | -"},
      {"", "Screen lock is OFF", 0, "passcode/screen_lock | Screen Lock | off | - | -"},
      {"screenLock is immediate", "", 0,
       R"(passcode/screen_lock | Screen Lock | immediate | enforced | {"grace_period_seconds":"0"})"},
      {"screenLock delay is unknown", "", 0, nullptr},
      {"", "screenLock delay is 300 seconds", 1, nullptr},
      {"nothing to see", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    PolicyTools tools;
    tools.answer("sysadminctl", c.out, c.status, c.err);
    const auto lines = row_lines(policy::collect_direct_state_probes("T", kFuture));
    EXPECT_EQ(lines, c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{}) << c.out << c.err;
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"sysadminctl -screenLock status"});
  }
}

TEST(PolicyDirectProbes, FailedRunsAndAPassedDeadlineGiveNothing) {
  PolicyTools tools;
  tools.answer("socketfilterfw", "Firewall is enabled. (State = 1)", 1);
  tools.answer("scutil", "HTTPEnable : 1");
  tools.answer("networksetup", "An asterisk (*) denotes that a network service is disabled.");
  // Without any HTTP keys both proxy rows are still made, switched off.
  EXPECT_EQ(row_lines(policy::collect_direct_state_probes("T", kFuture)),
            (std::vector<std::string>{"network/proxy/http | HTTP Proxy | on | - | -",
                                      "network/proxy/https | HTTPS Proxy | off | - | -"}));
  const auto ran = tools.calls().size();
  EXPECT_EQ(ran, 6u);  // four firewall questions, the proxies, the services

  EXPECT_TRUE(policy::collect_direct_state_probes("T", std::chrono::steady_clock::now() - 1s).empty());
  EXPECT_EQ(tools.calls().size(), ran);
}

TEST(PolicyDirectProbes, AToolThatNeverEndsIsKilledWithItsChildrenAndTheProbesGoOn) {
  PolicyTools tools;
  add_answering_tools(tools);
  tools.hang("sysadminctl");
  policy::set_tool_limit_for_test("sysadminctl", 200ms);
  const auto rows = policy::collect_direct_state_probes("T", kFuture);
  policy::set_tool_limit_for_test("sysadminctl", std::nullopt);

  const auto lines = row_lines(rows);
  EXPECT_EQ(lines.size(), 19u);
  for (const auto& l : lines) EXPECT_EQ(l.find("passcode/screen_lock"), std::string::npos) << l;
  EXPECT_EQ(lines.back(), "software_update/critical_update_install | Critical Update Auto-Install | 2 | - | -");
  const auto pids = tools.hung_pids();
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids)
    EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik_agent::testing::process_ended(pid); })) << pid;
}

}  // namespace
