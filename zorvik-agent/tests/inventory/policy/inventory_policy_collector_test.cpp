// The security-policy collector against fake tools and a fixture host tree:
// enrolment answers, one whole collection in order with profiles, payload
// settings, binding and de-duplication, a deadline passed on entry, a tool
// that never ends, and one policy sweep of the service into a real state.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "inventory/host_paths.hpp"
#include "inventory/policy/collect_policy_darwin.hpp"
#include "inventory/policy/inventory_policy_tools.hpp"
#include "inventory/sweeps/agent_collectors.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

namespace policy = zorvik_agent::inventory::policy;
using zorvik_agent::inventory::PolicyRow;
using zorvik_agent::testing::PolicyTools;
using namespace std::chrono_literals;

const auto kFuture = std::chrono::steady_clock::now() + std::chrono::hours(1);
const auto kPast = std::chrono::steady_clock::now() - std::chrono::seconds(1);

// The fixed macOS folders resolve under a fixture tree for the test's life.
class HostRoot {
 public:
  HostRoot() { zorvik_agent::inventory::set_host_root_for_test(dir_.path()); }
  ~HostRoot() { zorvik_agent::inventory::set_host_root_for_test(std::nullopt); }
  void write(const std::string& rel, const std::string& content) { dir_.write(rel, content); }

 private:
  zorvik::testing::TempDir dir_;
};

const char* kMachinePref = R"j(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>RequireAdmin</key><true/></dict></plist>)j";

std::string line(const PolicyRow& r) {
  return r.kind + " | " + r.scope + " | " + zorvik_agent::testing::row_line(r) + " | " + r.authority.value_or("-");
}
std::vector<std::string> lines(const std::vector<PolicyRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(line(r));
  return out;
}

TEST(PolicyCollector, EnrolmentAnswers) {
  const struct {
    const char* out;
    int status;
    const char* row;  // nullptr: no row
  } cases[] = {
      {"Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\nMDM server: https://mdm.example.com/checkin", 0,
       R"j(mdm_enrollment | machine | mdm/enrollment | MDM Enrollment | enrolled | - | {"dep_enrolled":"No","mdm_enrollment":"Yes (User Approved)","user_approved":true} | https://mdm.example.com/checkin)j"},
      {"MDM server: https://mdm.example.com/checkin", 0, nullptr},
      {"Enrolled via DEP:\nMDM enrollment: No", 0,
       R"j(mdm_enrollment | machine | mdm/enrollment | MDM Enrollment | not_enrolled | - | {"mdm_enrollment":"No","user_approved":false} | -)j"},
      {"  Enrolled via DEP: Yes\r\nMDM server:   \r\n", 0,
       R"j(mdm_enrollment | machine | mdm/enrollment | MDM Enrollment | not_enrolled | enforced | {"dep_enrolled":"Yes","mdm_enrollment":"","user_approved":false} | -)j"},
      {"MDM enrollment: No\nMDM enrollment: Yes", 0,
       R"j(mdm_enrollment | machine | mdm/enrollment | MDM Enrollment | enrolled | - | {"mdm_enrollment":"Yes","user_approved":false} | -)j"},
      {"Enrolled via DEP: Yes\nMDM enrollment: Yes", 1, nullptr},
  };
  for (const auto& c : cases) {
    PolicyTools tools;
    HostRoot root;
    tools.answer("profiles", c.out, c.status);
    const auto got = lines(policy::collect_policy_darwin("T", kFuture));
    EXPECT_EQ(got, c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{}) << c.out;
  }
}

const char* kProfiles = R"j({"SPConfigurationProfileDataType":[
  {"_name":"User Profiles (alice)","_items":[
    {"_name":"Wi-Fi","spconfigprofile_profile_identifier":" com.example.wifi ",
     "spconfigprofile_organization":"Example Corp","spconfigprofile_install_date":"2026-01-01 10:00:00 +0000",
     "spconfigprofile_verification_state":"verified",
     "_items":[
       {"_name":"Wi-Fi payload","spconfigprofile_payload_type":"com.apple.wifi.managed","SSID_STR":"corp",
        "Password":"hunter2","AutoJoin":true,"EAP":{"UserName":"u","TLSCertificateIsRequired":false}},
       {"spconfigprofile_payload_type":"com.apple.security.pkcs12","PayloadContent":"secret bytes"},
       {"_name":"com.example.Certificate.anchor","Data":"x"},
       {"_name":"only a name"},
       "not a payload"]}]},
  {"_name":"Computer Profiles","_items":[
    {"_name":"Wi-Fi","spconfigprofile_profile_identifier":"com.example.wifi"},
    {"spconfigprofile_display_name":"Restrictions"},
    {"spconfigprofile_display_name":"  ","_name":""},
    {"spconfigprofile_display_name":"Restrictions","_items":[{"allowCamera":false},{"allowCamera":true}]},
    {"_name":"Wi-Fi again","spconfigprofile_identifier":"com.example.wifi"}]},
  {"_name":"Loose profile","spconfigprofile_profile_identifier":"com.example.loose"},
  {"_name":"Empty","_items":[]}
]})j";

void add_all_tools(PolicyTools& t) {
  t.answer("profiles", "Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)");
  t.answer("fdesetup", "FileVault is On.\nFileVault is Off.");
  t.answer("spctl", "assessments enabled");
  t.answer("csrutil", "System Integrity Protection status: disabled.");
  t.answer("system_profiler", kProfiles);
  t.answer("dsconfigad", R"j(Active Directory Forest          = corp.example.com
Active Directory Domain          = corp.example.com
Computer Account                 = mac01$
Advanced Options - User Experience
  Create mobile account at login = Enabled)j");
  t.add("socketfilterfw", R"sh(case "$1" in
  --getallowsigned) printf 'Automatically allow built-in signed software ENABLED.\nAutomatically allow built-in signed software DISABLED.\n';;
  *) exit 1;;
esac)sh");
}

TEST(PolicyCollector, OneCollectionInOrderWithProfilesBindingAndFirstRowsKept) {
  PolicyTools tools;
  HostRoot root;
  root.write("Library/Managed Preferences/com.example.machine.plist", kMachinePref);
  add_all_tools(tools);

  const auto rows = policy::collect_policy_darwin("2026-02-03T04:05:06Z", kFuture);
  const std::vector<std::string> expected = {
      R"j(mdm_enrollment | machine | mdm/enrollment | MDM Enrollment | enrolled | - | {"dep_enrolled":"No","mdm_enrollment":"Yes (User Approved)","user_approved":true} | -)j",
      "security_setting | machine | security/filevault | FileVault | on | enforced | - | -",
      "security_setting | machine | security/gatekeeper | Gatekeeper | on | enforced | - | -",
      "security_setting | machine | security/sip | System Integrity Protection | off | - | - | -",
      "managed_pref | machine | com.example.machine | com.example.machine | - | enforced | - | -",
      "managed_pref | machine | com.example.machine/RequireAdmin | RequireAdmin | true | enforced | - | -",
      R"j(config_profile | user | com.example.wifi | Wi-Fi | - | enforced | {"install_date":"2026-01-01 10:00:00 +0000","payload_count":4,"payload_types":["com.apple.wifi.managed","com.apple.security.pkcs12","com.example.Certificate.anchor","only a name"],"verification_state":"verified"} | Example Corp)j",
      "profile_payload | user | com.example.wifi/com.apple.wifi.managed/AutoJoin | AutoJoin | true | enforced | - | -",
      R"j(profile_payload | user | com.example.wifi/com.apple.wifi.managed/EAP | EAP | 2 keys | enforced | {"TLSCertificateIsRequired":false,"UserName":"u"} | -)j",
      "profile_payload | user | com.example.wifi/com.apple.wifi.managed/Password | Password | [redacted] | enforced | "
      "- | -",
      "profile_payload | user | com.example.wifi/com.apple.wifi.managed/SSID_STR | SSID_STR | corp | enforced | - | -",
      "config_profile | machine | com.example.wifi | Wi-Fi | - | enforced | - | -",
      "config_profile | machine | Restrictions/1 | Restrictions | - | enforced | - | -",
      // Payloads without a type share "payload"; the second's same key is dropped.
      "config_profile | machine | Restrictions/3 | Restrictions | - | enforced | - | -",
      "profile_payload | machine | Restrictions/3/payload/allowCamera | allowCamera | false | enforced | - | -",
      "config_profile | machine | com.example.loose | Loose profile | - | enforced | - | -",
      R"j(directory_binding | machine | corp.example.com | corp.example.com | bound | enforced | {"computer_account":"mac01$","forest":"corp.example.com"} | corp.example.com)j",
      "security_setting | machine | firewall/allow_signed_builtin | Firewall Allow Signed Built-in Software | on | - | "
      "- | -",
  };
  EXPECT_EQ(lines(rows), expected);
  for (const auto& r : rows) {
    EXPECT_EQ(r.collected_at, "2026-02-03T04:05:06Z");
    EXPECT_TRUE(r.tenant.device_id.empty());
    EXPECT_FALSE(r.tenant.project_id);
    EXPECT_FALSE(r.superseded);
  }
  const auto calls = tools.calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"profiles status -type enrollment", "fdesetup status", "spctl --status",
                                      "csrutil status", "system_profiler -json SPConfigurationProfileDataType",
                                      "dsconfigad -show"}));
}

TEST(PolicyCollector, DirectoryBindingLines) {
  const struct {
    const char* out;
    const char* row;  // nullptr: no row
  } cases[] = {
      {"Active Directory Domain   = CORP", "directory_binding | machine | CORP | CORP | bound | enforced | - | CORP"},
      {"Active Directory Domain = = x", "directory_binding | machine | = x | = x | bound | enforced | - | = x"},
      {"Active Directory Forest = corp.example.com\nComputer Account = mac01$", nullptr},
      {"Active Directory Domain = corp\nActive Directory Domain =", nullptr},
      {"Active Directory Domain = corp\nComputer Account = a\nComputer Account = ",
       "directory_binding | machine | corp | corp | bound | enforced | - | corp"},
  };
  for (const auto& c : cases) {
    PolicyTools tools;
    HostRoot root;
    tools.answer("dsconfigad", c.out);
    EXPECT_EQ(lines(policy::collect_policy_darwin("T", kFuture)),
              c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{})
        << c.out;
  }
}

TEST(PolicyCollector, APassedDeadlineLeavesEnrolmentAndPreferenceObjectRows) {
  PolicyTools tools;
  HostRoot root;
  root.write("Library/Managed Preferences/com.example.machine.plist", kMachinePref);
  root.write("Library/Managed Preferences/alice/com.example.user.plist", kMachinePref);
  add_all_tools(tools);

  std::vector<std::string> got = lines(policy::collect_policy_darwin("T", kPast));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind("mdm_enrollment | machine | mdm/enrollment", 0), 0u) << got[0];
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got[1], "managed_pref | machine | com.example.machine | com.example.machine | - | enforced | - | -");
  EXPECT_EQ(
      got[2],
      R"j(managed_pref | user | com.example.user/alice | com.example.user | - | enforced | {"user":"alice"} | -)j");
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"profiles status -type enrollment"});
}

TEST(PolicyCollector, AToolThatNeverEndsGivesNothingLeavesNoProcessAndTheCollectionGoesOn) {
  PolicyTools tools;
  HostRoot root;
  add_all_tools(tools);
  tools.hang("spctl");
  policy::set_tool_limit_for_test("spctl", 200ms);
  const auto got = lines(policy::collect_policy_darwin("T", kFuture));
  policy::set_tool_limit_for_test("spctl", std::nullopt);

  for (const auto& l : got) EXPECT_EQ(l.find("gatekeeper"), std::string::npos) << l;
  EXPECT_EQ(got.size(), 15u);
  EXPECT_EQ(got[2], "security_setting | machine | security/sip | System Integrity Protection | off | - | - | -");
  EXPECT_EQ(tools.calls().back(), "socketfilterfw --getallowsigned");
  const auto pids = tools.hung_pids();
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids)
    EXPECT_TRUE(zorvik::testing::eventually([&] { return zorvik_agent::testing::process_ended(pid); })) << pid;
}

using PolicySweep = zorvik_agent::testing::InventoryServiceTest;

TEST_F(PolicySweep, TheAgentsCollectorFillsThePolicyInventoryOfStateDb) {
  PolicyTools tools;
  HostRoot root;
  root.write("Library/Managed Preferences/com.example.machine.plist", kMachinePref);
  tools.answer("profiles", "MDM enrollment: Yes");
  tools.answer("csrutil", "System Integrity Protection status: enabled.");

  zorvik_agent::inventory::ServiceOptions options;
  options.policy = zorvik_agent::inventory::agent_policy_collector();
  auto service = make({}, std::move(options));
  const auto report = zorvik::testing::must(service->collect_and_update_policy_digest());
  EXPECT_EQ(report.entry_count, 4);

  const auto stored = zorvik::testing::must(store_->list_rows<zorvik_agent::inventory::store::PolicyRow>());
  std::vector<std::string> ids;
  for (const auto& r : stored) {
    ids.push_back(r.identifier);
    EXPECT_EQ(r.tenant.device_id, "dev-1");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"com.example.machine", "com.example.machine/RequireAdmin", "mdm/enrollment",
                                           "security/sip"}));
}

}  // namespace
