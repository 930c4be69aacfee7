// Setting rows of the policy collector: property-list values as JSON (XML and
// binary lists), secret-looking keys, the caps and summaries, the shared row
// budget, and the managed-preference walk over a fixture tree.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/policy/managed_prefs.hpp"
#include "inventory/policy/setting_rows.hpp"
#include "testing/env.hpp"

namespace {

namespace policy = zorvik_agent::inventory::policy;
using zorvik::Json;
using zorvik_agent::inventory::PolicyRow;

std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// The same list in the binary encoding.
std::string to_binary(const std::string& xml) {
  policy::PlistPtr p = policy::parse_plist(xml);
  EXPECT_TRUE(p);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(p.get(), &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  return out;
}

Json converted(const std::string& bytes) {
  policy::PlistPtr p = policy::parse_plist(bytes);
  EXPECT_TRUE(p);
  return p ? policy::plist_value_to_json(p.get()) : Json();
}

const auto kFuture = std::chrono::steady_clock::now() + std::chrono::hours(1);
const auto kPast = std::chrono::steady_clock::now() - std::chrono::seconds(1);

TEST(PolicyValues, PlistValuesConvertAlikeFromXmlAndBinaryLists) {
  const std::string xml = xml_plist(R"(<dict>
  <key>b</key><true/>
  <key>blob</key><data>AAECAwQFBgcICQoLDA0ODw==</data>
  <key>when</key><date>2024-01-02T03:04:05Z</date>
  <key>ratio</key><real>1.5</real>
  <key>neg</key><integer>-7</integer>
  <key>big</key><integer>9223372036854775808</integer>
  <key>min</key><integer>-9223372036854775808</integer>
  <key>name</key><string>x</string>
  <key>list</key><array><integer>1</integer><string>two</string></array>
  <key>nested</key><dict><key>k</key><false/></dict>
</dict>)");
  const Json expected = {{"b", true},
                         {"blob", "<data:16 bytes>"},
                         {"when", "2024-01-02T03:04:05Z"},
                         {"ratio", 1.5},
                         {"neg", -7},
                         {"big", 9223372036854775808ULL},
                         {"min", INT64_MIN},
                         {"name", "x"},
                         {"list", {1, "two"}},
                         {"nested", {{"k", false}}}};
  EXPECT_EQ(converted(xml), expected);
  EXPECT_EQ(converted(to_binary(xml)), expected);
  EXPECT_TRUE(converted(xml)["big"].is_number_unsigned());
  EXPECT_FALSE(policy::parse_plist("not a list"));
  const Json nan = converted(xml_plist("<dict><key>n</key><real>nan</real></dict>"));
  EXPECT_TRUE(nan["n"].is_null());
  EXPECT_EQ(policy::summarize_json(nan["n"]), "");
}

TEST(PolicyValues, SecretKeysAreFoundAnywhereInTheLoweredKey) {
  const struct {
    const char* key;
    bool secret;
  } cases[] = {{"WiFiPassword", true}, {"ApiKey", true},   {"wifi_psk", true},
               {"PINCode", true},      {"shipping", true}, {"SharedSecret", true},
               {"BootstrapKey", true}, {"Timeout", false}, {"", false},
               {"Pass", false},        {"api-key", false}};
  for (const auto& c : cases) EXPECT_EQ(policy::is_secret_key(c.key), c.secret) << c.key;
}

TEST(PolicyValues, CapsAndSummaries) {
  Json strings = Json::array();
  for (int i = 0; i < 25; ++i) strings.push_back(fmt::format("s{}", i));
  const std::string long_text(600, 'a');
  std::string multibyte;
  for (int i = 0; i < 501; ++i) multibyte += "\xC3\xA9";  // 501 characters, 1002 bytes
  const Json deep = {{"l1", {{"l2", {{"l3", {{"l4", {{"a", 1}, {"b", 2}}}}}}}}}};
  const Json deep_array = {{"l1", {{"l2", {{"l3", Json::array({1, 2, 3})}}}}}};

  Json capped = policy::redact_and_cap_json(strings, 0);
  ASSERT_EQ(capped.size(), 21u);
  EXPECT_EQ(capped[19], "s19");
  EXPECT_EQ(capped[20], "<+5 more>");
  EXPECT_EQ(policy::summarize_json(capped), "21 items");

  EXPECT_EQ(policy::redact_and_cap_json(long_text, 0), std::string(500, 'a') + "...<truncated>");
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(policy::redact_and_cap_json(multibyte, 0), cut + "...<truncated>");
  EXPECT_EQ(policy::redact_and_cap_json(std::string(500, 'b'), 0), std::string(500, 'b'));

  EXPECT_EQ(policy::redact_and_cap_json(deep, 0)["l1"]["l2"]["l3"]["l4"], "<2 keys, depth capped>");
  EXPECT_EQ(policy::redact_and_cap_json(deep_array, 1)["l1"]["l2"]["l3"], "<3 items, depth capped>");
  const Json secrets = {{"outer", {{"api_key", {1, 2}}, {"keep", "v"}}}, {"token", "t"}};
  EXPECT_EQ(policy::redact_and_cap_json(secrets, 0),
            (Json{{"outer", {{"api_key", "[redacted]"}, {"keep", "v"}}}, {"token", "[redacted]"}}));

  const struct {
    Json value;
    const char* summary;
  } summaries[] = {{nullptr, ""},
                   {true, "true"},
                   {false, "false"},
                   {42, "42"},
                   {-1.5, "-1.5"},
                   {"text", "text"},
                   {Json::array(), "0 items"},
                   {{{"a", 1}}, "1 keys"},
                   {{{"a", 1}, {"b", 2}}, "2 keys"}};
  for (const auto& s : summaries) EXPECT_EQ(policy::summarize_json(s.value), s.summary) << s.value.dump();
}

TEST(PolicyValues, SettingRowsRedactSecretsAndCarryCappedContainers) {
  const policy::SettingContext context{
      "profile_payload", "profiles", "user", "p1/com.example", "Configuration Profile", "2026-01-01T00:00:00Z"};
  const Json settings = {
      {"WiFiPassword", {{"nested", 1}}}, {"Timeout", 30}, {"Servers", {"a", "b"}}, {"Note", nullptr}};
  const auto rows = policy::setting_rows(context, settings);
  ASSERT_EQ(rows.size(), 4u);
  // Key order.
  EXPECT_EQ(rows[0].name, "Note");
  EXPECT_EQ(rows[0].value, "");
  EXPECT_EQ(rows[1].identifier, "p1/com.example/Servers");
  EXPECT_EQ(rows[1].value, "2 items");
  EXPECT_EQ(rows[1].properties, (Json{"a", "b"}));
  EXPECT_EQ(rows[2].value, "30");
  EXPECT_FALSE(rows[2].properties);
  EXPECT_EQ(rows[3].name, "WiFiPassword");
  EXPECT_EQ(rows[3].value, "[redacted]");
  EXPECT_FALSE(rows[3].properties);
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "profile_payload");
    EXPECT_EQ(r.scope, "user");
    EXPECT_EQ(r.category, "Configuration Profile");
    EXPECT_TRUE(r.enforced);
    EXPECT_FALSE(r.authority);
    EXPECT_EQ(r.collected_at, "2026-01-01T00:00:00Z");
  }
}

TEST(PolicyValues, TheBudgetAdmitsWholeBatchesAndWarnsOnce) {
  policy::SettingBudget budget;
  auto batch = [](std::size_t n) { return std::vector<PolicyRow>(n); };
  ::testing::internal::CaptureStderr();
  const std::size_t admitted[] = {budget.admit("d1", batch(1500)).size(), budget.admit("d2", batch(600)).size(),
                                  budget.admit("d3", batch(400)).size(), budget.admit("d4", batch(101)).size(),
                                  budget.admit("d5", batch(100)).size()};
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::size_t>(std::begin(admitted), std::end(admitted)),
            (std::vector<std::size_t>{1500, 0, 400, 0, 100}));
  EXPECT_EQ(budget.remaining, 0u);
  const std::string warning =
      "policy_darwin: flattened setting-row cap reached; further domains/payloads keep their object-level row only";
  const auto first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("d2"), std::string::npos) << err;
  EXPECT_NE(err.find("2000"), std::string::npos) << err;
}

class ManagedPreferences : public ::testing::Test {
 protected:
  zorvik::testing::TempDir root_;
  const std::string settings_ =
      xml_plist("<dict><key>Timeout</key><integer>5</integer><key>AdminPassword</key><string>x</string></dict>");

  std::vector<std::string> identifiers(const std::vector<PolicyRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.scope + " " + r.identifier + " " + r.value.value_or("-"));
    return out;
  }
};

TEST_F(ManagedPreferences, UserFoldersAndMachineFilesGiveObjectRowsThenTheirSettings) {
  root_.write("alice/com.example.app.plist", to_binary(settings_));
  root_.write("alice/complete.plist", settings_);
  root_.write("alice/notes.txt", "x");
  root_.write("com.example.machine.plist", settings_);
  root_.write("complete.plist", settings_);
  root_.write(".plist", settings_);
  root_.write("x.plist", "not a property list");
  root_.write("arr.plist", xml_plist("<array><string>a</string></array>"));
  // A pipe under a preference name gets its row and is never read (a read would block).
  ASSERT_EQ(::mkfifo((root_ / "pipe.plist").c_str(), 0600), 0);

  policy::SettingBudget budget;
  const auto rows = policy::collect_managed_preferences(root_.path(), "T", kFuture, budget);
  // Listing order is the file system's: compare as a set of groups.
  std::multiset<std::string> got;
  for (const auto& s : identifiers(rows)) got.insert(s);
  const std::multiset<std::string> expected = {
      "user com.example.app/alice -",
      "user com.example.app/alice/AdminPassword [redacted]",
      "user com.example.app/alice/Timeout 5",
      "machine com.example.machine -",
      "machine com.example.machine/AdminPassword [redacted]",
      "machine com.example.machine/Timeout 5",
      "machine x -",
      "machine arr -",
      "machine pipe -",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(budget.remaining, policy::SettingBudget::kCap - 4);

  // Each object row comes directly before its own settings.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].identifier != "com.example.app/alice") continue;
    EXPECT_EQ(rows[i].name, "com.example.app");
    EXPECT_EQ(rows[i].properties, (Json{{"user", "alice"}}));
    EXPECT_EQ(rows[i].category, "Managed Preference");
    EXPECT_TRUE(rows[i].enforced);
    ASSERT_LT(i + 2, rows.size());
    EXPECT_EQ(rows[i + 1].identifier, "com.example.app/alice/AdminPassword");
    EXPECT_EQ(rows[i + 2].identifier, "com.example.app/alice/Timeout");
    EXPECT_EQ(rows[i + 2].kind, "managed_pref");
  }
}

TEST_F(ManagedPreferences, APassedDeadlineOrMissingRootLeavesOnlyWhatIsDue) {
  root_.write("bob/com.example.app.plist", settings_);
  root_.write("com.example.machine.plist", settings_);
  policy::SettingBudget budget;
  auto rows = policy::collect_managed_preferences(root_.path(), "T", kPast, budget);
  std::multiset<std::string> got;
  for (const auto& s : identifiers(rows)) got.insert(s);
  EXPECT_EQ(got, (std::multiset<std::string>{"user com.example.app/bob -", "machine com.example.machine -"}));
  EXPECT_EQ(budget.remaining, policy::SettingBudget::kCap);

  EXPECT_TRUE(policy::collect_managed_preferences(root_ / "missing", "T", kFuture, budget).empty());
}

}  // namespace
