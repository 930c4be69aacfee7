// Status lines as the helper writes them (its own status line code and line
// writer, linked in) with every list at the helper's cap and folder, device
// and account names holding the words the reader refuses in raw text: the
// reader takes them whole and gives the names back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/approved_folders.hpp"
#include "install/status_event.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"
#include "session/cloud_addresses.hpp"

namespace zorvik::desktop::protocol {
namespace {

using nlohmann::json;

const std::string kWide = "\xF0\x9F\x98\x80";  // one character, four bytes

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// What every status line the helper writes for a complete install carries.
json complete_install() {
  const json ready = {{"state", "ready"}, {"detail", json::object()}};
  const json screen = {{"state", "needs_you"}, {"next", "GRANT_SCREEN_RECORDING"}, {"detail", json::object()}};
  return json{{"event", "status"},
              {"installed", true},
              {"agentState", "running"},
              {"shellEnabled", true},
              {"privilegedEnabled", true},
              {"cloudStatus", "disconnected"},
              {"capabilitiesReady", false},
              {"accessPaused", false},
              {"authReason", "PLATFORM_REAUTHENTICATION_REQUIRED"},
              {"bindingId", std::string(64, 'b') + std::string(64, '9')},
              {"enrollmentState", "delivered"},
              {"writesEnabled", true},
              {"downloadsEnabled", true},
              {"browserEnabled", true},
              {"autoUpdate", true},
              {"startAtLogin", true},
              {"appVersion", std::string(32, '7')},
              {"agentVersion", "zorvik-agent " + std::string(32, '9') + " (channel=" + std::string(32, 'c') + ")"},
              {"updateState", "idle"},
              {"fullAccess", true},
              {"screenEnabled", true},
              {"screenInUse", false},
              {"agentsEnabled", true},
              {"fileScope", "folders"},
              {"capabilities", {{"files", ready}, {"terminal", ready}, {"browser", ready}, {"screen", screen}}},
              {"pid", 4242}};
}

Status read(const std::string& line) {
  EXPECT_LE(line.size(), kMaxLineBytes);
  const HelperEvent event = parse_line(line);
  const Status* s = std::get_if<Status>(&event);
  EXPECT_NE(s, nullptr) << line;
  return s ? *s : Status{};
}

TEST(HelperStatusLine, ThePrefixOfStatusTokensIsTheHelpers) {
  EXPECT_EQ(kStatusTokenPrefix, lumbra::kStatusTokenPrefix);
  EXPECT_EQ(kMaxLineBytes, lumbra::kStatusLineLimit);
}

// Eight folders of 1,536 bytes together, folder and device names holding the
// marked words, eight origins of 253-octet hosts.
TEST(HelperStatusLine, TheLocalListsAtTheirCapsRead) {
  const std::vector<std::string> words = {"-----", "BEGIN x", "PRIVATE", "Bearer", "privateKey", "statusToken"};
  std::vector<std::string> roots;
  for (std::size_t k = 0; k < lumbra::kMaxApprovedRoots; ++k) {
    std::string path = "/Users/ann/" + words[k % words.size()] + "/" + std::to_string(k);
    while (path.size() + 2 <= lumbra::kMaxApprovedRootBytes / lumbra::kMaxApprovedRoots) path += "/x";
    path.resize(lumbra::kMaxApprovedRootBytes / lumbra::kMaxApprovedRoots, 'y');
    roots.push_back(path);
  }
  std::vector<std::string> origins;
  for (char tag = 'a'; tag < 'a' + 8; ++tag)
    origins.push_back("https://" + std::string(1, tag) + repeat(".a", 125) + "aa");
  ASSERT_EQ(origins.front().size(), 8u + 253u);
  const std::string name = "Ann's Bearer privateKey " + repeat(kWide, 56);
  json event = complete_install();
  event["deviceName"] = name;
  event["approvedRoots"] = roots;
  event["writeRoots"] = roots;
  event["downloadOrigins"] = origins;
  event["bundledDeclared"] = std::string(1000, 'd');

  const std::string line = lumbra::statusLine(event);
  ASSERT_LE(line.size(), kMaxLineBytes) << "the helper's line is over the reader's limit";
  EXPECT_EQ(line.find("Bearer"), std::string::npos) << "the helper escapes the marked words";
  const Status s = read(line);
  EXPECT_EQ(s.approved_roots, roots);
  EXPECT_EQ(s.write_roots, roots);
  EXPECT_EQ(s.download_origins, origins);
  EXPECT_EQ(s.device_name, name);
  EXPECT_EQ(s.binding_id, event["bindingId"].get<std::string>());
  EXPECT_EQ(s.agent_version, std::string(32, '9'));
  EXPECT_EQ(s.app_version, std::string(32, '7'));
  EXPECT_EQ(s.auth_reason, AuthReason::platform_reauthentication_required);
  EXPECT_EQ(s.capabilities.size(), 4u);
  EXPECT_EQ(s.capabilities.at("screen").next, "GRANT_SCREEN_RECORDING");
}

// Eight assistants of 40 characters with every capability, and the account
// at its caps, beside short local lists.
TEST(HelperStatusLine, TheCloudsListsAtTheirCapsRead) {
  json assistants = json::array();
  for (int i = 0; i < 8; ++i)
    assistants.push_back({{"name", repeat(kWide, 39) + std::to_string(i)},
                          {"brand", std::string(16, 'z')},
                          {"level", "chosen"},
                          {"capabilities", {"files", "terminal", "browser", "screen", "agents"}},
                          {"lastUsed", 4'102'444'800}});
  const std::string email = std::string(242, 'e') + "@example.com";
  const std::string organization = "PRIVATE -----" + repeat(kWide, 67);
  json event = complete_install();
  event["deviceName"] = "Mac";
  event["approvedRoots"] = {"/Users/ann/Bearer"};
  event["assistants"] = assistants;
  event["account"] = {{"email", email}, {"organization", organization}};

  const Status s = read(lumbra::statusLine(event));
  ASSERT_TRUE(s.assistants);
  ASSERT_EQ(s.assistants->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.assistants->at(i).name, repeat(kWide, 39) + std::to_string(i));
    EXPECT_EQ(s.assistants->at(i).brand, std::string(16, 'z'));
    EXPECT_EQ(s.assistants->at(i).capabilities.size(), 5u);
  }
  EXPECT_EQ(s.account, (StatusAccount{email, organization}));
  EXPECT_EQ(s.approved_roots, std::vector<std::string>{"/Users/ann/Bearer"});
}

}  // namespace
}  // namespace zorvik::desktop::protocol
