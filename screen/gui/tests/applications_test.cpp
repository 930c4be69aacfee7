// The identity of an observed application on the simulated workspace: its
// key, who may be observed, names cut and cleaned, a relaunch under the
// same pid, and the list offered for selection.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "screen_gui/application.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

struct Sim {
  zorvik::testing::TempDir dir;
  SimScreenPlatform sim;

  explicit Sim(const Json& scenario) : sim(simScreenPlatform(write(scenario))) {}
  std::filesystem::path write(const Json& scenario) { return dir.write("scenario.json", scenario.dump()); }
  ScreenWorkspace& workspace() { return *sim.platform.workspace; }
};

Json app(int pid, const Json& name, double launch) {
  return {{"pid", pid}, {"name", name}, {"launch", launch}};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(GUIApplicationKey, DigestOfPidAndLaunchBits) {
  const GUIApplication first{42, "Mail", 1.5};
  EXPECT_EQ(first.key(), "k164d1cc007f90ba1e00c4c0877136fe223a");
  // The name is not part of it; a relaunch under the same pid is.
  EXPECT_EQ((GUIApplication{42, "Other", 1.5}.key()), first.key());
  const GUIApplication relaunched{42, "Mail", 1.5000000000000002};
  EXPECT_NE(relaunched.key(), first.key());
  EXPECT_EQ(relaunched.key().size(), 36u);
  EXPECT_NE((GUIApplication{43, "Mail", 1.5}.key()), first.key());
}

TEST(GUIApplicationCurrent, WhoMayBeObservedAndHowNamed) {
  const std::string longName = repeat("a", 170);
  // 159 units, then a character of two units that the cut splits.
  const std::string splitPair = repeat("b", 159) + "\U0001F600" + "tail";
  constexpr std::int32_t self = 7;
  auto regular = [](std::int32_t pid, std::optional<std::string> name) {
    return WorkspaceApplication{pid, std::move(name), 1000.25, true, false};
  };
  struct Case {
    const char* what;
    WorkspaceApplication app;
    std::optional<std::string> name;  // none: not observable
  };
  const Case cases[] = {
      {"a regular running application", regular(100, "Mail"), "Mail"},
      {"no name given", regular(100, std::nullopt), "App"},
      {"a name cut at 160 units", regular(100, longName), longName.substr(0, 160)},
      {"a split pair repaired", regular(100, splitPair), repeat("b", 159) + "\uFFFD"},
      {"controls shown as spaces", regular(100, "Ma\nil\x7f\u0085"), "Ma il  "},
      {"a lone surrogate and a stray byte", regular(100, "A\xed\xa0\x80Z\xff"), "A\uFFFD\uFFFD\uFFFDZ\uFFFD"},
      {"pid 0", regular(0, "Zero"), std::nullopt},
      {"a negative pid", regular(-5, "Neg"), std::nullopt},
      {"the screen host itself", regular(self, "Host"), std::nullopt},
      {"an accessory application", {100, "Bg", 1.0, false, false}, std::nullopt},
      {"an unknown launch", {100, "Mail", std::nullopt, true, false}, std::nullopt},
      {"a terminated one", {100, "Mail", 1.0, true, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = GUIApplication::current(c.app, self);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(*got, (GUIApplication{c.app.pid, *c.name, *c.app.launch})) << c.what;
  }
}

TEST(GUIApplicationCurrent, RelaunchAndQuitSeenOnTheNextLook) {
  Sim sim(Json{{"applications", Json::array({app(300, "Notes", 5000.5)})}});
  const auto before = GUIApplication::current(sim.workspace(), 300);
  ASSERT_TRUE(before);

  sim.write(Json{{"applications", Json::array({app(300, "Notes", 5100.75)})}});
  const auto after = GUIApplication::current(sim.workspace(), 300);
  ASSERT_TRUE(after);
  EXPECT_NE(after->launch, before->launch);
  EXPECT_NE(after->key(), before->key());

  sim.write(Json{{"applications", Json::array()}});
  EXPECT_FALSE(GUIApplication::current(sim.workspace(), 300));
}

TEST(GUIApplicationList, OfferedCutThenSortedWithoutCase) {
  Json apps = Json::array();
  // Workspace order; names equal apart from case keep it, accents count
  // after the letters.
  for (const auto& [pid, name] : std::vector<std::pair<int, std::string>>{
           {1, "beta"}, {2, "Alpha"}, {3, "\u00e9clair"}, {4, "alpha"}, {5, "Beta"}, {6, "\u00c9CLAIR"}, {7, "gamma"}})
    apps.push_back(app(pid, name, 10.0 + pid));
  apps.push_back({{"pid", 8}, {"name", "Hidden"}, {"launch", 1.0}, {"regular", false}});
  apps.push_back(app(9, "Host", 1.0));
  Sim sim(Json{{"ownPID", 9}, {"applications", apps}});

  const auto running = runningGUIApplications(sim.workspace());
  std::vector<std::int32_t> pids;
  for (const auto& a : running) pids.push_back(a.pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));

  pids.clear();
  for (const auto& a : offeredGUIApplications(running)) pids.push_back(a.pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{2, 4, 1, 5, 3, 6, 7}));

  // The cut keeps the first ones given, before the sort.
  std::vector<GUIApplication> many;
  for (int i = 0; i < 101; ++i) many.push_back({1000 + i, "n" + std::to_string(999 - i), 1.0});
  const auto offered = offeredGUIApplications(many);
  ASSERT_EQ(offered.size(), 100u);
  EXPECT_EQ(offered.front().pid, 1099);
  EXPECT_EQ(offered.back().pid, 1000);
}

TEST(GUIApplicationSuperuser, TheRealUserDecides) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  EXPECT_TRUE(guiRunsAsSuperuser());
  EXPECT_EQ(zorvik::testing::run_as_test_user([] { return guiRunsAsSuperuser() ? "root" : "user"; }), "user");
  // Root that only put on another effective user is still root.
  const passwd* user = ::getpwnam("zorvik-test");
  ASSERT_NE(user, nullptr);
  const pid_t child = ::fork();
  if (child == 0) _exit(::seteuid(user->pw_uid) == 0 && guiRunsAsSuperuser() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zorvik::screen
