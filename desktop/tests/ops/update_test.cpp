// The update run: its refusals and the busy flag, the mock's pause on the
// app's clock, and the helper's check and install through a recording
// helper run as a real child that prints lines of the helper's own writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../watch/desk.hpp"
#include "common/fs.hpp"
#include "lumbra_ops/update.hpp"
#include "recording_helper.hpp"

namespace zorvik::desktop {
namespace {

using testing::error_event;
using testing::json;
using testing::OpsApp;
using testing::RecordingHelper;
using testing::status_event;
using State = UpdateOutcome::State;

json update_event(const std::string& state, const std::optional<std::string>& version = std::nullopt) {
  return {{"event", "update"},
          {"state", state},
          {"version", version ? json(*version) : json(nullptr)},
          {"message", "An update is available."}};
}
const json kProgress = {{"event", "progress"}, {"stage", "installing"}};

const UpdateOutcome kUpToDate{State::up_to_date, std::nullopt};
const UpdateOutcome kFailed{State::failed, std::nullopt};
UpdateOutcome moving(std::optional<std::string> version) {
  return {State::moving, std::move(version)};
}

TEST(UpdateOutcome, WritesTheThreeStates) {
  EXPECT_EQ(kUpToDate.json(), R"({"state":"upToDate"})");
  EXPECT_EQ(moving("2.1.0-rc.1").json(), R"({"state":"moving","version":"2.1.0-rc.1"})");
  EXPECT_EQ(moving(std::nullopt).json(), R"({"state":"moving","version":null})");
  EXPECT_EQ(kFailed.json(), R"({"state":"failed"})");
}

// What the two helper commands print and how they end, and what the run
// makes of it; only the events count.
TEST(UpdateRun, DecidesFromTheEventsAloneWhateverTheHelperEnded) {
  struct Case {
    std::string name;
    std::vector<json> check;
    std::string check_then;  // shell lines after the check's lines
    std::vector<json> apply;
    std::string apply_then;
    UpdateOutcome outcome;
    bool applied;
  };
  const std::string v = "2.4.0";
  const std::vector<Case> cases{
      {"available, then the install current with V",
       {update_event("available", v)},
       "",
       {kProgress, update_event("current", v), status_event()},
       "",
       moving(v),
       true},
      {"available without a version",
       {update_event("available")},
       "",
       {update_event("current", "9.9")},
       "",
       moving(std::nullopt),
       true},
      {"a version the reader drops is no version",
       {update_event("available", "2.4 beta")},
       "",
       {update_event("current", "2.4")},
       "",
       moving(std::nullopt),
       true},
      {"the install still announcing available",
       {update_event("available", v)},
       "",
       {update_event("available", v)},
       "",
       moving(v),
       true},
      {"available then current: the last one counts",
       {update_event("available", v), update_event("current", "2.3.0")},
       "",
       {},
       "",
       kUpToDate,
       false},
      {"current then available: installs",
       {update_event("current"), update_event("available", v)},
       "",
       {update_event("current", v)},
       "",
       moving(v),
       true},
      {"current, and the check exits 1", {update_event("current", "2.3.0")}, "exit 1", {}, "", kUpToDate, false},
      {"current then an error", {update_event("current"), error_event("NETWORK")}, "", {}, "", kFailed, false},
      {"an error alone, exit 0", {error_event("MANIFEST_REJECTED")}, "", {}, "", kFailed, false},
      {"unavailable", {update_event("unavailable")}, "", {}, "", kFailed, false},
      {"no update event", {kProgress, status_event()}, "", {}, "", kFailed, false},
      {"nothing printed, exit 1", {}, "exit 1", {}, "", kFailed, false},
      // A state outside the three is no update event at all.
      {"only a state outside the three", {update_event("installed", v)}, "", {}, "", kFailed, false},
      {"available, then a state outside the three",
       {update_event("available", v), update_event("installing", "7.0")},
       "",
       {update_event("current", v)},
       "",
       moving(v),
       true},
      {"the check dies after available",
       {update_event("available", v)},
       "kill -9 $$",
       {update_event("current", v)},
       "",
       moving(v),
       true},
      {"the install exits 1 after current",
       {update_event("available", v)},
       "",
       {update_event("current", v)},
       "exit 1",
       moving(v),
       true},
      {"the install prints only progress and status",
       {update_event("available", v)},
       "",
       {kProgress, status_event()},
       "",
       kFailed,
       true},
      {"the install errs, exit 0",
       {update_event("available", v)},
       "",
       {kProgress, error_event("SIGNATURE_REJECTED")},
       "",
       kFailed,
       true},
      {"the install errs before current",
       {update_event("available", v)},
       "",
       {error_event("UPDATE_FAILED"), update_event("current", v)},
       "",
       kFailed,
       true},
      {"the install unavailable", {update_event("available", v)}, "", {update_event("unavailable")}, "", kFailed, true},
      {"the install prints nothing and dies", {update_event("available", v)}, "", {}, "kill -9 $$", kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHelper helper;
    helper.answer("check-updates", c.check);
    helper.answer("apply-update", c.apply);
    if (!c.check_then.empty()) helper.then("check-updates", c.check_then);
    if (!c.apply_then.empty()) helper.then("apply-update", c.apply_then);
    OpsApp ops(&helper);
    Updates updates(ops.app());
    const auto ran = updates.run();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->json(), c.outcome.json());
    // Each command with no request: its input closed at once.
    std::vector<std::string> expected{"check-updates "};
    if (c.applied) expected.push_back("apply-update ");
    EXPECT_EQ(helper.calls(), expected);
    EXPECT_FALSE(updates.busy());
    EXPECT_EQ(ops.refresh->pending(), 1u);
    EXPECT_EQ(ops.published(), 0);
  }
}

TEST(UpdateRun, WithoutAHelperFailsAndStillAsksForARefresh) {
  OpsApp ops(nullptr);
  Updates updates(ops.app());
  const auto ran = updates.run();
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, kFailed);
  EXPECT_FALSE(updates.busy());
  EXPECT_EQ(ops.refresh->pending(), 1u);
}

// The mock waits 1.2 s on the app's clock, holding the flag meanwhile, and
// asks for the refresh only once the wait is over.
TEST(UpdateRun, MockIsUpToDateAfterItsPauseOnTheAppsClock) {
  auto clock = std::make_shared<testing::GateClock>();
  OpsApp ops(nullptr, true, clock);
  Updates updates(ops.app());
  std::optional<std::expected<UpdateOutcome, std::string>> first;
  std::thread run([&] { first = updates.run(); });
  clock->wait_entered(1);
  EXPECT_TRUE(updates.busy());
  EXPECT_EQ(Updates(ops.app()).run(), std::unexpected(std::string("BUSY")));
  EXPECT_EQ(ops.refresh->pending(), 0u);
  clock->open();
  run.join();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, kUpToDate);
  EXPECT_EQ(clock->slept(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1200)});
  EXPECT_FALSE(updates.busy());
  EXPECT_EQ(ops.refresh->pending(), 1u);
}

// Which refusal wins, that a refused run runs nothing and asks for nothing,
// and that only a run that set the flag clears it: a refusal of its own
// leaves no flag behind, a "BUSY" leaves the other run's flag set.
TEST(UpdateRun, RefusesBusyOverPairingOverSharingAndLeavesNoFlagOfItsOwn) {
  enum class Share { no, capturing, mock_viewer };
  struct Case {
    std::string name;
    bool busy;
    bool pairing;
    Share share;
    bool mock;
    std::string code;
  };
  const std::vector<Case> cases{
      {"busy, pairing and sharing", true, true, Share::capturing, false, "BUSY"},
      {"busy alone", true, false, Share::no, false, "BUSY"},
      {"pairing and sharing", false, true, Share::capturing, false, "PAIRING"},
      {"pairing in mock mode", false, true, Share::no, true, "PAIRING"},
      {"the screen host capturing", false, false, Share::capturing, false, "SHARING"},
      {"the mock's viewer", false, false, Share::mock_viewer, true, "SHARING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHelper helper;
    helper.answer("check-updates", {update_event("current")});
    auto clock = std::make_shared<ManualClock>(1'700'000'000);
    OpsApp ops(&helper, c.mock, clock);
    Lumbra& app = ops.app();
    app.update_busy = c.busy;
    app.with_state([&](Lumbra::Inner& in) {
      in.pairing_running = c.pairing;
      if (c.share == Share::mock_viewer) in.stub.viewer = "Claude";
    });
    if (c.share == Share::capturing) app.screen().set_capturing(true);

    Updates updates(app);
    EXPECT_EQ(updates.run(), std::unexpected(c.code));
    EXPECT_EQ(updates.busy(), c.busy);
    EXPECT_TRUE(helper.calls().empty());
    EXPECT_EQ(ops.refresh->pending(), 0u);
    EXPECT_EQ(clock->monotonic(), std::chrono::seconds(1'700'000'000));

    // Once the other run, the pairing and the share have ended, the next
    // run is accepted.
    app.update_busy = false;
    app.with_state([&](Lumbra::Inner& in) {
      in.pairing_running = false;
      in.stub.viewer.reset();
    });
    app.screen().set_capturing(false);
    const auto next = updates.run();
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, kUpToDate);
    EXPECT_EQ(ops.refresh->pending(), 1u);
  }
}

// A run that ends by a throw (the blocking job gives no result) still
// clears its flag: the next run is accepted.
TEST(UpdateRun, ARunEndedByAThrowLeavesNoFlag) {
  int calls = 0;
  Lumbra::Options o;
  o.helper = RealHelper{"/nonexistent/helper"};
  o.runner = [&](const HelperChoice&, std::string_view, const std::optional<std::string>&) {
    if (++calls == 1) throw std::runtime_error("the runner failed");
    return std::vector<HelperEvent>{event::Update{"current", std::nullopt}};
  };
  const Lumbra app(std::move(o));
  Updates updates(app);
  EXPECT_THROW((void)updates.run(), std::runtime_error);
  EXPECT_FALSE(updates.busy());
  const auto next = updates.run();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, kUpToDate);
}

// Two runs at once: the first holds the flag while its check blocks on a
// pipe the test holds open; every run meanwhile answers "BUSY" at once,
// pairing and sharing or not, and leaves the first run's flag set.
TEST(UpdateRun, TwoConcurrentRunsGiveOneBusy) {
  RecordingHelper helper;
  const auto gate = helper.dir() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  helper.answer("check-updates", {update_event("available", "3.0.0")});
  helper.then("check-updates", "cat \"$d/gate\" > /dev/null");
  helper.answer("apply-update", {update_event("current", "3.0.0")});
  OpsApp ops(&helper);
  Updates first(ops.app());
  Updates second(ops.app());

  std::optional<std::expected<UpdateOutcome, std::string>> answered;
  std::thread run([&] { answered = first.run(); });
  // Opening the pipe returns once the first run's check reads it.
  zorvik::UniqueFd held(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(second.run(), std::unexpected(std::string("BUSY")));
  ops.app().with_state([](Lumbra::Inner& in) { in.pairing_running = true; });
  ops.app().screen().set_capturing(true);
  EXPECT_EQ(second.run(), std::unexpected(std::string("BUSY")));
  EXPECT_TRUE(first.busy());
  EXPECT_EQ(ops.refresh->pending(), 0u);
  ops.app().with_state([](Lumbra::Inner& in) { in.pairing_running = false; });
  ops.app().screen().set_capturing(false);
  held.reset();
  run.join();

  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ(**answered, moving("3.0.0"));
  EXPECT_EQ(helper.calls(), (std::vector<std::string>{"check-updates ", "apply-update "}));
  EXPECT_FALSE(first.busy());
  EXPECT_EQ(ops.refresh->pending(), 1u);
}

}  // namespace
}  // namespace zorvik::desktop
