// Chrome's profiles read from its "Local State" as the test user: the name
// rule, the order and the limit of the list, the cleaned display names,
// every state word, and the chrome-profiles command of the built helper with
// and without an install root.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "browser_fixture.hpp"
#include "install/chrome_profiles.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

TEST(ValidChromeProfile, AcceptsDefaultAndNumberedProfilesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Default", true},         {"Profile 7", true},   {"Profile 012", true}, {"Profile 10", true},
      {"profile 7", false},      {"Profile", false},    {"Profile ", false},   {"Guest Profile", false},
      {"System Profile", false}, {"Profile 7 ", false}, {" Profile 7", false}, {"Profile 7a", false},
      {"Profile  7", false},     {"default", false},    {"Default ", false},   {"Profile \xd9\xa3", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(validChromeProfile(name), valid) << "'" << name << "'";
}

class ChromeProfiles : public BrowserFixture {
 protected:
  std::pair<std::vector<ChromeProfile>, std::string> discover() const {
    // The discovery runs in a child as the test user; its result comes back as JSON.
    const json got = json::parse(asTestUser([&] {
      const auto [profiles, state] = chromeProfileDiscovery(environment());
      json list = json::array();
      for (const auto& p : profiles) list.push_back({p.id, p.name});
      return json{list, state}.dump();
    }));
    std::pair<std::vector<ChromeProfile>, std::string> out{{}, got[1]};
    for (const auto& p : got[0]) out.first.push_back({p[0], p[1]});
    return out;
  }
  std::string state() const { return discover().second; }
  static std::string cache(const json& infoCache) { return json{{"profile", {{"info_cache", infoCache}}}}.dump(); }
};

TEST_F(ChromeProfiles, ListsValidProfilesInKeyOrderWithCleanNames) {
  const std::string longName = std::string(50, 'a') + "\n" + std::string(49, 'b') + "\xe2\x80\x8b" + "c";
  // 90 characters of two code points each (e and a combining acute accent).
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "e\xcc\x81";
  writeLocalState(cache({{"Profile 2", {{"name", "Work"}}},
                         {"Profile 10", {{"name", 42}}},
                         {"Default", {{"name", "Tab\tbed"}}},
                         {"Profile 1", json::object()},
                         {"Guest Profile", {{"name", "Guest"}}},
                         {"System Profile", {{"name", "System"}}},
                         {"Profile 3", {{"name", longName}}},
                         {"Profile 4", {{"name", accented}}}}));
  const auto [profiles, state] = discover();
  EXPECT_EQ(state, "ready");
  std::string expectedAccented;
  for (int i = 0; i < 80; ++i) expectedAccented += "e\xcc\x81";
  EXPECT_EQ(profiles, (std::vector<ChromeProfile>{{"Default", "Tabbed"},
                                                  {"Profile 1", "Profile 1"},
                                                  {"Profile 10", "Profile 10"},
                                                  {"Profile 2", "Work"},
                                                  {"Profile 3", std::string(50, 'a') + std::string(30, 'b')},
                                                  {"Profile 4", expectedAccented}}));
}

TEST_F(ChromeProfiles, KeepsTheFirst32InTextOrder) {
  json info = json::object();
  for (int i = 0; i < 40; ++i) info["Profile " + std::to_string(i)] = {{"name", "P" + std::to_string(i)}};
  writeLocalState(cache(info));
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back("Profile " + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  expected.resize(32);
  const auto [profiles, state] = discover();
  EXPECT_EQ(state, "ready");
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  EXPECT_EQ(ids, expected);
  // Text order: ... Profile 3, Profile 30 ... Profile 37; 38, 39 and 4 to 9 are left out.
  EXPECT_EQ(ids.back(), "Profile 37");
}

TEST_F(ChromeProfiles, ReadsExactly4MiBAndRefusesOneByteMore) {
  std::string text = cache({{"Default", {{"name", "Me"}}}});
  text.append(4194304 - text.size(), ' ');
  writeLocalState(text);
  EXPECT_EQ(discover(), (std::pair<std::vector<ChromeProfile>, std::string>{{{"Default", "Me"}}, "ready"}));
  writeLocalState(text + " ");
  EXPECT_EQ(discover(), (std::pair<std::vector<ChromeProfile>, std::string>{{}, "too_large"}));
}

TEST_F(ChromeProfiles, EveryDefectBecomesItsStateWithAnEmptyList) {
  const std::string valid = cache({{"Default", {{"name", "Me"}}}});
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, "missing"},
      {"no Chrome folder", [&] { fs::remove_all(chromeFolder()); }, "missing"},
      {"Chrome is a file",
       [&] {
         fs::remove_all(chromeFolder());
         put(chromeFolder(), "x");
       },
       "missing"},
      {"a link to a valid file",
       [&] {
         put(chromeFolder() / "real", valid);
         fs::create_symlink(chromeFolder() / "real", localState());
       },
       "invalid"},
      {"another user's file",
       [&] {
         put(localState(), valid);
         fs::permissions(localState(), fs::perms(0644));
         ::lchown(localState().c_str(), 0, 0);
       },
       "invalid"},
      {"a folder", [&] { fs::create_directory(localState()); }, "invalid"},
      {"a named pipe",
       [&] {
         ::mkfifo(localState().c_str(), 0600);
         chownTo(localState(), "zorvik-test");
       },
       "invalid"},
      {"not JSON", [&] { put(localState(), "{\"profile\":"); }, "invalid"},
      {"an array", [&] { put(localState(), "[]"); }, "invalid"},
      {"no profile", [&] { put(localState(), "{\"browser\":{}}"); }, "invalid"},
      {"profile not an object", [&] { put(localState(), "{\"profile\":[]}"); }, "invalid"},
      {"no info_cache", [&] { put(localState(), "{\"profile\":{}}"); }, "invalid"},
      {"a value that is not an object",
       [&] {
         put(localState(), cache({{"Default", {{"name", "Me"}}}, {"Profile 1", "x"}}));
       },
       "invalid"},
      {"an empty info_cache", [&] { put(localState(), cache(json::object())); }, "empty"},
      {"only other keys",
       [&] {
         put(localState(), cache({{"Guest Profile", json::object()}}));
       },
       "empty"},
      {"an unreadable folder",
       [&] {
         put(localState(), valid);
         fs::permissions(chromeFolder(), fs::perms(0));
       },
       "permission_required"},
      {"an unreadable file",
       [&] {
         put(localState(), valid);
         fs::permissions(localState(), fs::perms(0));
       },
       "permission_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::permissions(chromeFolder(), fs::perms(0755), ec);
    fs::remove_all(chromeFolder(), ec);
    fs::create_directory(chromeFolder());
    fs::permissions(chromeFolder(), fs::perms(0755));
    chownTo(chromeFolder(), "zorvik-test");
    c.make();
    EXPECT_EQ(discover(), (std::pair<std::vector<ChromeProfile>, std::string>{{}, c.state}));
  }
  fs::permissions(chromeFolder(), fs::perms(0755));
}

TEST_F(ChromeProfiles, CommandAddsTheDiscoveryAlsoWithoutAnInstall) {
  // No install root: the short status with the three members.
  auto run = helper("chrome-profiles");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  json event = run.last();
  EXPECT_EQ(event["event"], "status");
  EXPECT_EQ(event["installed"], false);
  EXPECT_EQ(event["chromeProfiles"], json::array());
  EXPECT_EQ(event["chromeProfileDiscovery"], "missing");
  EXPECT_EQ(event["chromeInstalled"], false);
  EXPECT_FALSE(fs::exists(root_));

  installChrome();
  writeLocalState(cache({{"Profile 2", {{"name", "Work/Home"}}}, {"Default", {{"name", "Me"}}}}));
  install();
  run = helper("chrome-profiles");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr(R"("chromeProfiles":[{"id":"Default","name":"Me"},)"
                                            R"({"id":"Profile 2","name":"Work\/Home"}])"));
  event = run.last();
  EXPECT_EQ(event["chromeProfileDiscovery"], "ready");
  EXPECT_EQ(event["chromeInstalled"], true);
  // The install's own members are there too.
  EXPECT_TRUE(event.contains("fileScope")) << run.out;

  // The plain request rule: no standard input is read, more arguments refused.
  run = helper("chrome-profiles", "{\"ignored\":true}");
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace zorvik::lumbra::testing
