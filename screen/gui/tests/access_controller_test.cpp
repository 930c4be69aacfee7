// GUI access on the simulated platform as the test user: enabling for a
// selection or for everything writes the policy file's members and nothing
// else; every refusal of enable ends in its note; each tampering with the
// policy file, a selected process that quits or is relaunched under its pid,
// and a withdrawn grant end access at the next watch turn, while the same
// values in another order and quitting under "everything" keep it; the
// selection's limit; the superuser refused; the watch timer itself.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "gui_access_testing.hpp"
#include "screen_gui/access_controller.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_state/files.hpp"
#include "testing/env.hpp"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using gui_testing::GUIRoot;

constexpr const char* kWatchNote =
    "GUI access stopped: a selected process or its local permission changed. Refresh and select applications again.";
constexpr const char* kSelectNote =
    "Select up to 16 application processes. Their current and future windows, including dialogs, may be observed; "
    "restarting an app ends its scope.";
constexpr const char* kNotCurrent = "Refresh and select the applications that are currently running.";
constexpr const char* kScreenRecording = "Set up Screen Recording for Zorvik Lumbra before enabling GUI observation.";

// The host's own pid as the scenario gives it, none of the tests' pids (the
// real one could be).
constexpr std::int32_t kOwnPID = 7;

// The controller on the simulated platform, whose scenario the test
// rewrites to grant, launch, quit and relaunch.
class GUIAccess : public ::testing::Test {
 public:
  void SetUp() override {
    if (!gui_testing::becomeTestUser(as_user_, scenario_.path())) GTEST_SKIP() << "needs root and the test users";
    root_.emplace();
    grants(true, true);
    root_->enrol();
  }
  void TearDown() override {
    gui_.reset();
    root_.reset();
    as_user_.reset();
  }

  void sync() {
    gui_testing::writeScenario(scenario_ / "scenario.json", Json{{"screenRecording", screen_},
                                                                 {"accessibility", accessibility_},
                                                                 {"applications", apps_},
                                                                 // Not the test's own pid, which the host never lists.
                                                                 {"ownPID", kOwnPID}});
  }
  void grants(bool screen, bool accessibility) {
    screen_ = screen;
    accessibility_ = accessibility;
    sync();
  }
  void launch(std::int32_t pid, std::string name, double at = 1'700'000'000.125) {
    apps_.push_back(Json{{"pid", pid}, {"name", std::move(name)}, {"launch", at}});
    sync();
  }
  void quit(std::int32_t pid) {
    apps_.erase(std::remove_if(apps_.begin(), apps_.end(), [&](const Json& a) { return a["pid"] == pid; }),
                apps_.end());
    sync();
  }
  void relaunch(std::int32_t pid) {
    for (auto& a : apps_)
      if (a["pid"] == pid) a["launch"] = std::nextafter(a["launch"].get<double>(), 2e9);
    sync();
  }
  void rename(std::int32_t pid, const std::string& name) {
    for (auto& a : apps_)
      if (a["pid"] == pid) a["name"] = name;
    sync();
  }
  void clearApps() {
    apps_ = Json::array();
    sync();
  }

  GUIAccessController& start(std::chrono::steady_clock::duration watchEvery = 24h) {
    gui_.emplace(io_, root_->path(), guiAccessSources(platform_), nullptr, watchEvery);
    return *gui_;
  }
  // Three applications listed and selected, access on with control.
  GUIAccessController& startWithThree() {
    launch(301, "zeta");
    launch(302, "Alpha", 1'700'000'001.0000001);
    launch(303, "beta");
    GUIAccessController& gui = start();
    gui.refreshApplications();
    for (std::int32_t pid : {301, 302, 303}) gui.select(pid, true);
    gui.enable(true, false);
    return gui;
  }

  std::optional<server_testing::AsTestUser> as_user_;
  std::optional<GUIRoot> root_;
  zorvik::testing::TempDir scenario_;
  ScreenPlatform platform_ = simScreenPlatform(scenario_ / "scenario.json").platform;
  bool screen_ = false;
  bool accessibility_ = false;
  Json apps_ = Json::array();
  asio::io_context io_;
  std::optional<GUIAccessController> gui_;
};

std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

TEST_F(GUIAccess, EnablingWritesTheSelectionOrEverythingAndAStopKeepsTheSelection) {
  GUIAccessController& gui = startWithThree();
  ASSERT_TRUE(gui.enabled()) << gui.note();
  EXPECT_TRUE(gui.controlAllowed());
  EXPECT_EQ(gui.note(),
            "Observation allowed for 3 selected application processes, including their dialogs. Window activation is "
            "allowed. Each assistant needs separate approval.");
  Json file = root_->policyFile();
  EXPECT_EQ(keys(file),
            (std::set<std::string>{"schema", "binding_id", "enabled", "generation", "control_allowed", "applications"}))
      << "no scope for a selection";
  EXPECT_EQ(file["schema"], 1);
  EXPECT_EQ(file["binding_id"], "bind-1");
  EXPECT_EQ(file["enabled"], true);
  EXPECT_EQ(file["control_allowed"], true);
  EXPECT_EQ(file["generation"], gui.generation());
  ASSERT_EQ(file["applications"].size(), 3u);
  EXPECT_EQ(file["applications"][0], (Json{{"pid", 302}, {"name", "Alpha"}, {"launch", 1'700'000'001.0000001}}))
      << "in the list's order, sorted by name ignoring case, the launch exact";
  EXPECT_EQ(file["applications"][1]["pid"], 303);
  EXPECT_EQ(file["applications"][2]["pid"], 301);
  EXPECT_TRUE(file["applications"][0]["pid"].is_number_integer());

  // While on, the selection stays as it is.
  gui.select(301, false);
  EXPECT_EQ(gui.selectedPIDs(), (std::set<std::int32_t>{301, 302, 303}));
  EXPECT_EQ(gui.note(), "Turn GUI access off before changing the selected applications.");

  const std::string before = gui.generation();
  gui.enable(false, true);
  ASSERT_TRUE(gui.enabled()) << gui.note();
  EXPECT_NE(gui.generation(), before) << "every enable begins a new period";
  EXPECT_TRUE(gui.everything());
  EXPECT_TRUE(gui.selected().empty());
  EXPECT_EQ(gui.note(),
            "Observation allowed for every application on this Mac. Window activation is off. Each assistant needs "
            "separate approval.");
  file = root_->policyFile();
  EXPECT_EQ(file["scope"], "computer");
  EXPECT_EQ(file["applications"], Json::array());
  EXPECT_EQ(file["control_allowed"], false);
  EXPECT_EQ(file.size(), 7u);

  const std::string during = gui.generation();
  gui.stopNow();
  EXPECT_FALSE(gui.enabled());
  EXPECT_NE(gui.generation(), during);
  EXPECT_EQ(gui.note(), "GUI observation and activation are off.");
  EXPECT_EQ(gui.selectedPIDs(), (std::set<std::int32_t>{301, 302, 303})) << "the owner's selection survives a stop";
  file = root_->policyFile();
  EXPECT_EQ(file, (Json{{"schema", 1},
                        {"binding_id", "bind-1"},
                        {"enabled", false},
                        {"generation", gui.generation()},
                        {"control_allowed", false},
                        {"applications", Json::array()}}));
}

// Observers hear of a change before it is made, once for each field that
// changes.
TEST_F(GUIAccess, ObserversAreToldBeforeAChange) {
  GUIAccessController& gui = start();
  using Seen = std::tuple<bool, std::string, std::string>;
  std::vector<Seen> seen;
  gui.observe([&] { seen.emplace_back(gui.enabled(), gui.generation(), gui.note()); });
  const Seen before{gui.enabled(), gui.generation(), gui.note()};
  gui.enable(false, true);
  ASSERT_TRUE(gui.enabled()) << gui.note();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), before) << "the first announcement came before anything changed";
  EXPECT_NE(std::get<2>(seen.back()), gui.note()) << "the last one came before the note changed";
  seen.clear();
  gui.refreshApplications();
  gui.refreshApplications();
  EXPECT_EQ(seen.size(), 1u) << "the note changed once; an equal list is no change";
}

TEST_F(GUIAccess, EachRefusalOfEnableEndsInItsNote) {
  struct Case {
    const char* what;
    std::function<void(GUIAccess&)> arrange;
    bool control;
    std::string note;
  } cases[] = {
      {"no Screen Recording", [](GUIAccess& t) { t.grants(false, true); }, false, kScreenRecording},
      {"control without Accessibility", [](GUIAccess& t) { t.grants(true, false); }, true,
       "Set up Accessibility for Zorvik Lumbra before allowing window activation."},
      {"nothing selected",
       [](GUIAccess& t) {
         t.gui_->select(1, false);
         t.gui_->select(2, false);
       },
       false, kNotCurrent},
      {"a selected process quit", [](GUIAccess& t) { t.quit(2); }, false, kNotCurrent},
      {"relaunched under its pid", [](GUIAccess& t) { t.relaunch(1); }, false, kNotCurrent},
      {"not enrolled", [](GUIAccess& t) { t.root_->put(t.root_->config() / kReadPolicyName, R"({"schema":1})"); },
       false, "Enroll this Mac before enabling GUI access."},
      {"a read policy that is no object",
       [](GUIAccess& t) { t.root_->put(t.root_->config() / kReadPolicyName, "[1]"); }, false, "Invalid RTC object."},
      {"a loose nodes folder",
       [](GUIAccess& t) {
         fs::create_directories(t.root_->path() / "nodes");
         ::chmod((t.root_->path() / "nodes").c_str(), 0755);
       },
       false, "RTC state directory must be owner-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui_.reset();
    grants(true, true);
    root_->enrol();
    clearApps();
    launch(1, "One");
    launch(2, "Two");
    GUIAccessController& gui = start();
    gui.refreshApplications();
    gui.select(1, true);
    gui.select(2, true);
    c.arrange(*this);
    gui.enable(c.control, false);
    EXPECT_FALSE(gui.enabled());
    EXPECT_FALSE(gui.controlAllowed());
    EXPECT_EQ(gui.note(), c.note);
    ::chmod((root_->path() / "nodes").c_str(), 0700);
  }
  // Without Accessibility, observing without control is still allowed.
  grants(true, false);
  gui_->enable(false, false);
  EXPECT_TRUE(gui_->enabled()) << gui_->note();
  EXPECT_NE(gui_->note().find("Window activation is off."), std::string::npos);
}

// One tampering each: the policy file read back must equal what was written
// as a JSON value, through the owner-only reader.
TEST_F(GUIAccess, TheWatchEndsAccessWhenThePolicyFileIsTamperedWith) {
  struct Case {
    const char* what;
    std::function<void(GUIAccess&, const Json&)> tamper;
    bool keeps;
  } cases[] = {
      {"the same values in another key order",
       [](GUIAccess& t, const Json& j) {
         OrderedJson reversed;
         for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = *it;
         t.root_->put(t.root_->policy(), reversed.dump());
       },
       true},
      {"the same values spread over lines",
       [](GUIAccess& t, const Json& j) { t.root_->put(t.root_->policy(), j.dump(2)); }, true},
      {"padded to exactly the limit",
       [](GUIAccess& t, const Json& j) {
         std::string bytes = j.dump();
         t.root_->put(t.root_->policy(), bytes + std::string(65536 - bytes.size(), ' '));
       },
       true},
      {"one byte over the limit",
       [](GUIAccess& t, const Json& j) {
         std::string bytes = j.dump();
         t.root_->put(t.root_->policy(), bytes + std::string(65537 - bytes.size(), ' '));
       },
       false},
      {"a changed name",
       [](GUIAccess& t, Json j) {
         j["applications"][0]["name"] = "Alphb";
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"a launch one step later",
       [](GUIAccess& t, Json j) {
         j["applications"][0]["launch"] = std::nextafter(j["applications"][0]["launch"].get<double>(), 2e9);
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"the applications reordered",
       [](GUIAccess& t, Json j) {
         std::swap(j["applications"][0], j["applications"][1]);
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"enabled written as 1",
       [](GUIAccess& t, Json j) {
         j["enabled"] = 1;
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"a fourth application added",
       [](GUIAccess& t, Json j) {
         j["applications"].push_back(Json{{"pid", 304}, {"name", "extra"}, {"launch", 1.0}});
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"an extra member",
       [](GUIAccess& t, Json j) {
         j["scope"] = "computer";
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"a missing member",
       [](GUIAccess& t, Json j) {
         j.erase("control_allowed");
         t.root_->put(t.root_->policy(), j.dump());
       },
       false},
      {"removed", [](GUIAccess& t, const Json&) { fs::remove(t.root_->policy()); }, false},
      {"mode 0644", [](GUIAccess& t, const Json&) { ::chmod(t.root_->policy().c_str(), 0644); }, false},
      {"a link to a copy",
       [](GUIAccess& t, const Json& j) {
         t.root_->put(t.root_->config() / "copy.json", j.dump());
         fs::remove(t.root_->policy());
         fs::create_symlink(t.root_->config() / "copy.json", t.root_->policy());
       },
       false},
      {"a second hard link",
       [](GUIAccess& t, const Json&) { fs::create_hard_link(t.root_->policy(), t.root_->config() / "link.json"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui_.reset();
    clearApps();
    fs::remove(root_->config() / "copy.json");
    fs::remove(root_->config() / "link.json");
    GUIAccessController& gui = startWithThree();
    ASSERT_TRUE(gui.enabled()) << gui.note();
    c.tamper(*this, root_->policyFile());
    gui.watch();
    EXPECT_EQ(gui.enabled(), c.keeps);
    if (c.keeps) continue;
    EXPECT_EQ(gui.note(), kWatchNote);
    EXPECT_EQ(gui.selectedPIDs(), (std::set<std::int32_t>{301, 302, 303})) << "nothing is taken from the file";
    EXPECT_TRUE(gui.selected().empty());
  }
}

TEST_F(GUIAccess, TheWatchFollowsTheSelectedProcessesAndTheGrant) {
  struct Case {
    const char* what;
    bool everything;
    std::function<void(GUIAccess&)> change;
    bool keeps;
  } cases[] = {
      {"nothing changed", false, [](GUIAccess&) {}, true},
      {"a selected process quit", false, [](GUIAccess& t) { t.quit(302); }, false},
      {"relaunched under the same pid", false, [](GUIAccess& t) { t.relaunch(303); }, false},
      {"renamed (names are not compared)", false, [](GUIAccess& t) { t.rename(301, "other"); }, true},
      {"Screen Recording withdrawn", false, [](GUIAccess& t) { t.grants(false, true); }, false},
      {"Accessibility withdrawn (not part of the check)", false, [](GUIAccess& t) { t.grants(true, false); }, true},
      {"a loose config folder", false, [](GUIAccess& t) { ::chmod(t.root_->config().c_str(), 0750); }, false},
      {"un-enrolled", false, [](GUIAccess& t) { fs::remove(t.root_->config() / kReadPolicyName); }, false},
      {"another binding", false, [](GUIAccess& t) { t.root_->enrol("bind-2"); }, false},
      {"everything: an application quit", true, [](GUIAccess& t) { t.quit(302); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui_.reset();
    clearApps();
    grants(true, true);
    root_->enrol();
    ::chmod(root_->config().c_str(), 0700);
    GUIAccessController& gui = startWithThree();
    if (c.everything) gui.enable(true, true);
    ASSERT_TRUE(gui.enabled()) << gui.note();
    c.change(*this);
    gui.watch();
    EXPECT_EQ(gui.enabled(), c.keeps);
    if (!c.keeps) {
      EXPECT_EQ(gui.note(), kWatchNote);
    }
  }
}

TEST_F(GUIAccess, TheListAndTheSelectionHaveTheirLimits) {
  // 101 running: the first 100 in the system's order are listed, by name
  // ignoring case, equal names in their order.
  for (std::int32_t pid = 1000; pid < 1101; ++pid) launch(pid, pid % 2 ? "app" : "App");
  launch(999, "aardvark");  // the 102nd: not listed
  GUIAccessController& gui = start();
  gui.refreshApplications();
  ASSERT_EQ(gui.applications().size(), 100u);
  EXPECT_EQ(gui.note(), kSelectNote);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(gui.applications()[i].pid, 1000 + static_cast<std::int32_t>(i));

  for (std::int32_t pid = 1000; pid < 1017; ++pid) gui.select(pid, true);
  EXPECT_EQ(gui.selectedPIDs().size(), 16u);
  EXPECT_FALSE(gui.selectedPIDs().contains(1016)) << "a 17th pid is refused";
  gui.select(999, true);
  EXPECT_FALSE(gui.selectedPIDs().contains(999)) << "not a listed application";
  EXPECT_EQ(gui.note(), kSelectNote) << "refused selections are silent";
  gui.select(1000, false);
  gui.select(1016, true);
  EXPECT_TRUE(gui.selectedPIDs().contains(1016)) << "a freed place takes another";

  // A refresh keeps only the selected processes still listed.
  quit(1001);
  gui.refreshApplications();
  EXPECT_EQ(gui.selectedPIDs().size(), 15u);
  EXPECT_FALSE(gui.selectedPIDs().contains(1001));
}

TEST_F(GUIAccess, TheWatchTimerEndsAccessByItself) {
  GUIAccessController& gui = start(1ms);
  gui.enable(false, true);
  ASSERT_TRUE(gui.enabled()) << gui.note();
  fs::remove(root_->policy());
  while (gui.enabled() && io_.run_one_for(10s) > 0) {
  }
  EXPECT_FALSE(gui.enabled());
  EXPECT_EQ(gui.note(), kWatchNote);
  io_.run();  // returns: the timer went with the access
}

// A request that reaches the main thread after the controller went is
// answered that the app is unavailable.
TEST_F(GUIAccess, ARequestOutlivingTheControllerIsAnsweredUnavailable) {
  start();
  UniqueFd late = server_testing::connect_to(root_->socket());
  ASSERT_TRUE(late.valid());
  // Connections are taken in turn: once a later one is answered, the first
  // is being read.
  ASSERT_EQ(gui_testing::ask(io_, root_->socket(), "{}"), R"({"code":4,"message":"Unknown GUI operation."})");
  ASSERT_TRUE(zorvik::write_all(late.get(), std::string(R"({"op":"get_status","params":{}})"
                                                        "\n"))
                  .has_value());
  gui_.reset();  // waits for the worker that reads it
  io_.restart();
  io_.poll();
  EXPECT_EQ(server_testing::receive_all(late.get()).bytes, R"({"code":4,"message":"GUI app unavailable."})");
}

// Running as the superuser: the socket never opens, enable refuses with the
// Screen Recording text, and the enrolment check says why.
TEST(GUIAccessAsRoot, TheSuperuserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  GUIRoot root;
  root.enrol();
  zorvik::testing::TempDir scenario;
  scenario.write("scenario.json", R"({"screenRecording":true,"accessibility":true})");
  asio::io_context io;
  GUIAccessController gui(io, root.path(), guiAccessSources(simScreenPlatform(scenario / "scenario.json").platform));
  EXPECT_EQ(gui.enrolledBinding(), std::unexpected(RTCFailure{"Administrator GUI access refused."}));
  EXPECT_FALSE(root.socketOpen());
  EXPECT_TRUE(gui.binding().empty());
  gui.enable(false, true);
  EXPECT_FALSE(gui.enabled());
  EXPECT_EQ(gui.note(), kScreenRecording);
  EXPECT_FALSE(fs::exists(root.policy()));
}

}  // namespace
}  // namespace zorvik::screen
