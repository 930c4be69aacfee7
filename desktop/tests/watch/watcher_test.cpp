// The status watcher in this process on the headless shell, its helper a
// fake script run as a real child, its waits on a clock the test holds:
// the cadence and the refresh requests exactly, the first turn's window
// rule, the restart into a replaced app, the pairing failure's kind, and a
// status the reader refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "../bridge/fake_helpers.hpp"
#include "desk.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"

namespace zorvik::desktop {
namespace {

using testing::Desk;
using testing::FakeHelpers;
using testing::GateClock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
StatusWatcher::Options with(F&& set) {
  StatusWatcher::Options o;
  set(o);
  return o;
}

constexpr std::int64_t kNow = 1'700'000'000;

std::string fixture(std::string_view name, std::string_view from = {}, std::string_view to = {}) {
  std::string text = mock::fixture(name).text;
  if (!from.empty()) text.replace(text.find(from), from.size(), to);
  return text;
}

// A helper that logs each command and answers `status` with the line in
// its status file.
struct Helper {
  FakeHelpers helpers;
  fs::path status_file = helpers.path() / "status.json";
  fs::path calls = helpers.path() / "calls";
  fs::path path = helpers.add("helper", "echo \"$1\" >> '" + calls.string() +
                                            "'\ncase \"$1\" in status) cat '" + status_file.string() + "' ;; esac");

  void answer(const std::string& line) const { std::ofstream(status_file) << line << "\n"; }
  std::vector<std::string> commands() const {
    std::ifstream in(calls);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  long statuses() const {
    const auto c = commands();
    return std::count(c.begin(), c.end(), "status");
  }
  Lumbra::Options options(std::shared_ptr<const Clock> clock) const {
    Lumbra::Options o;
    o.helper = RealHelper{path};
    o.runner = app_runner(nullptr, [] { return helper::World{}; });
    o.clock = std::move(clock);
    return o;
  }
};

std::chrono::milliseconds sum(const std::vector<std::chrono::milliseconds>& v, std::size_t from) {
  return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), 0ms);
}

TEST(StatusWatcher, WaitsFiveOrTwoSecondsExactlyAndTwoRefreshRequestsGiveTwoQuickTurns) {
  Helper helper;
  helper.answer(fixture("status-ready"));
  auto clock = std::make_shared<GateClock>(kNow);
  Desk desk(helper.options(clock));
  auto& watcher = desk.watcher({});
  watcher.start();

  // Turn 0: the status, then the coding agents; then the wait begins.
  clock->wait_entered(1);
  EXPECT_EQ(helper.commands(), (std::vector<std::string>{"status", "harnesses"}));

  // Two requests while it waits: two turns without any wait between.
  desk.app().request_refresh();
  desk.app().request_refresh();
  clock->step();
  EXPECT_EQ(helper.statuses(), 3);
  EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>{RefreshChannel::kSlice}));

  // Connected: the next turn comes after exactly 5 s of the clock. The
  // status turns into a running agent whose cloud is still unknown.
  helper.answer(fixture("status-ready", R"("cloudStatus":"connected")", R"("cloudStatus":"unknown")"));
  std::size_t mark = clock->slept().size();
  while (helper.statuses() == 3) clock->step();
  EXPECT_EQ(sum(clock->slept(), mark), 5s);

  // Running with the cloud unknown: 2 s.
  mark = clock->slept().size();
  while (helper.statuses() == 4) clock->step();
  EXPECT_EQ(sum(clock->slept(), mark), 2s);
  // Turn 12 looks for the agents again, turn 5 did not.
  const auto c = helper.commands();
  EXPECT_EQ(std::count(c.begin(), c.end(), "harnesses"), 1);
  clock->open();
  desk.stop_watcher();
}

TEST(StatusWatcher, TheFirstTurnShowsTheWindowWhenTheUserIsNeeded) {
  struct Case {
    const char* name;
    std::optional<std::string> status;  // none: the helper fails
    std::optional<std::string> marker;
    bool mock_screen;
    bool shown;
  };
  const std::string installed = fixture("status-ready");
  const std::string not_installed = fixture("status-unenrolled");
  const std::vector<Case> cases{
      {"no status", std::nullopt, std::nullopt, false, true},
      {"not installed, old marker", not_installed, std::to_string(kNow - 1000), false, true},
      {"installed, no marker", installed, std::nullopt, false, false},
      {"installed, marker 30 s old", installed, std::to_string(kNow - 30), false, true},
      {"installed, marker 90 s old", installed, std::to_string(kNow - 90), false, true},
      {"installed, marker 91 s old", installed, std::to_string(kNow - 91), false, false},
      {"installed, marker 120 s old", installed, std::to_string(kNow - 120), false, false},
      {"installed, marker with sign and spaces", installed, " +" + std::to_string(kNow - 5) + "\n", false, true},
      {"installed, marker from the future", installed, std::to_string(kNow + 5), false, false},
      {"installed, marker not a number", installed, "soon", false, false},
      {"installed, mock screen", installed, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Helper helper;
    if (c.status) {
      helper.answer(*c.status);
    } else {
      std::ofstream(helper.status_file) << "not a status\n";
    }
    auto clock = std::make_shared<ManualClock>(kNow);
    Desk desk(helper.options(clock));
    if (c.marker) std::ofstream(desk.marker()) << *c.marker;
    auto& watcher = desk.watcher(with([&](auto& o) { o.mock_screen = c.mock_screen; }));
    watcher.turn();
    desk.publish();  // behind whatever the turn asked of the shell
    const auto windows = desk.of("window");
    EXPECT_EQ(windows.back()["visible"], c.shown) << c.name;

    // The next turn records what the window is: the marker holds now while
    // it is shown, and is gone once it is not.
    clock->set(kNow + 7);
    watcher.turn();
    if (c.shown) {
      std::ifstream in(desk.marker());
      std::string t;
      in >> t;
      EXPECT_EQ(t, std::to_string(kNow + 7)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(desk.marker())) << c.name;
    }
  }
}

TEST(StatusWatcher, RestartsOnceIntoAReplacedAppButNotWhileCapturingPairingOrUpdating) {
  Helper helper;
  helper.answer(fixture("status-ready"));
  auto clock = std::make_shared<ManualClock>(kNow);
  Desk desk(helper.options(clock));
  const fs::path app = desk.dir() / "ZorvikLumbraApp";
  std::ofstream(app) << "first build";
  std::vector<fs::path> restarts;
  auto& watcher = desk.watcher(with([&](auto& o) {
    o.executable = app;
    o.identity = running_from(app);
    o.restart = [&](const fs::path& p) { restarts.push_back(p); };
  }));
  ::testing::internal::CaptureStderr();
  watcher.turn();
  EXPECT_TRUE(restarts.empty());

  // A second build renamed over the first.
  const fs::path next = desk.dir() / "ZorvikLumbraApp.new";
  std::ofstream(next) << "second build";
  fs::rename(next, app);
  desk.app().screen().set_capturing(true);
  watcher.turn();
  desk.app().screen().set_capturing(false);
  desk.app().with_state([](Lumbra::Inner& s) { s.pairing_running = true; });
  watcher.turn();
  EXPECT_TRUE(restarts.empty());
  desk.app().with_state([](Lumbra::Inner& s) { s.pairing_running = false; });
  // The update run that put the new build in place has not answered yet:
  // its helper still writes to the app.
  desk.app().update_busy = true;
  watcher.turn();
  EXPECT_TRUE(restarts.empty());
  desk.app().update_busy = false;
  watcher.turn();
  watcher.turn();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(restarts, std::vector<fs::path>{app});
  EXPECT_EQ(err, std::string(kRestartLine));
}

TEST(StatusWatcher, TheMockAppIsNeverReplaced) {
  Lumbra::Options o;
  o.mock = true;
  o.helper = MockHelper{1};
  o.clock = std::make_shared<ManualClock>(kNow);
  Desk desk(std::move(o));
  const fs::path app = desk.dir() / "ZorvikLumbraApp";
  std::ofstream(app) << "first";
  const auto identity = running_from(app);
  fs::remove(app);
  std::ofstream(app) << "second";
  int restarts = 0;
  auto& watcher = desk.watcher(with([&](auto& w) {
    w.executable = app;
    w.identity = identity;
    w.restart = [&](const fs::path&) { ++restarts; };
  }));
  watcher.turn();
  EXPECT_EQ(restarts, 0);
}

TEST(StatusWatcher, AnUnknownPairingFailureBecomesOtherOnlyForAMacNotInstalledWithoutEnrolment) {
  struct Case {
    const char* name;
    std::string status;
    pairing::FailureKind kind;
  };
  const std::vector<Case> cases{
      {"not installed, no enrolment", fixture("status-unenrolled"), pairing::FailureKind::other},
      {"not installed, enrolment pending",
       fixture("status-unenrolled", R"("enrollmentState":null)", R"("enrollmentState":"pending")"),
       pairing::FailureKind::unknown},
      {"installed", fixture("status-ready"), pairing::FailureKind::unknown},
      {"refused by the reader", "{\"event\":\"status\",\"installed\":\"yes\"}", pairing::FailureKind::unknown},
  };
  for (const auto& c : cases) {
    Helper helper;
    helper.answer(c.status);
    Desk desk(helper.options(std::make_shared<ManualClock>(kNow)));
    desk.app().with_state([](Lumbra::Inner& s) {
      s.pairing_session.pairing = pairing::Failed{pairing::FailureKind::unknown, "lost", "CODE"};
    });
    desk.watcher({}).turn();
    const auto failed = desk.app().with_state([](const Lumbra::Inner& s) {
      return std::get<pairing::Failed>(s.pairing_session.pairing);
    });
    EXPECT_EQ(failed.kind, c.kind) << c.name;
    if (c.kind == pairing::FailureKind::other) {
      EXPECT_EQ(failed, (pairing::Failed{pairing::FailureKind::other, "", std::nullopt})) << c.name;
    }
  }
}

TEST(StatusWatcher, AStatusTheReaderRefusesLeavesTheLastGoodOneAndTheTurnGoesOn) {
  Helper helper;
  helper.answer(fixture("status-ready"));
  Desk desk(helper.options(std::make_shared<ManualClock>(kNow)));
  std::vector<int> screen;
  int grants = 0;
  auto& watcher = desk.watcher(with([&](auto& o) {
    o.want_screen = [&](bool w) { screen.push_back(w); };
    o.watch_grants = [&] { ++grants; };
  }));
  watcher.turn();
  const auto good = desk.app().with_state([](const Lumbra::Inner& s) { return s.status; });
  ASSERT_TRUE(good);
  for (const std::string bad : {"{\"event\":\"status\",\"installed\":1}", "not json", ""}) {
    helper.answer(bad);
    const std::size_t from = desk.server().messages().size();
    watcher.turn();
    const auto now = desk.app().with_state([](const Lumbra::Inner& s) { return s.status; });
    EXPECT_EQ(now->device_name, good->device_name) << bad;
    EXPECT_EQ(now->installed, good->installed) << bad;
    // Published all the same.
    EXPECT_TRUE(desk.settled(from).second.is_object()) << bad;
  }
  EXPECT_EQ(screen.size(), 4U);
  EXPECT_EQ(grants, 4);
}

TEST(StatusWatcher, NoStatusRunsWhilePairingRuns) {
  Helper helper;
  helper.answer(fixture("status-ready"));
  Desk desk(helper.options(std::make_shared<ManualClock>(kNow)));
  desk.app().with_state([](Lumbra::Inner& s) { s.pairing_running = true; });
  desk.watcher({}).turn();
  EXPECT_TRUE(helper.commands().empty());
}

}  // namespace
}  // namespace zorvik::desktop
