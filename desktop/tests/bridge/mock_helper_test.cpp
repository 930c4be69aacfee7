// The mock helper on the app's clock: the fixtures each scenario and
// command answer with, onboarding's pauses, the stop flag before and after
// the point of no return, the abandon flag at any time; and the
// self-check over the fixtures, on the app's reader and on tampered ones.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "lumbra_app/clock.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_bridge/mock/mock_helper.hpp"

namespace zorvik::desktop::mock {
namespace {

using helper::RunOutcome;
using std::chrono::milliseconds;

// A clock whose sleeps only move it on, and which calls `at` once its time
// reaches `when`, as a thread of the app raising a flag then would.
class HookClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return 1'700'000'000 + now_.load() / 1000; }
  void sleep_for(milliseconds d) const override {
    now_ += d.count();
    if (at_ && now_ >= when_.count()) {
      auto at = std::move(at_);
      at_ = nullptr;
      raised_ = now_.load();
      at();
    }
  }
  milliseconds monotonic() const override { return milliseconds(now_.load()); }
  void hook(milliseconds when, std::function<void()> at) {
    when_ = milliseconds(now_.load()) + when;
    at_ = std::move(at);
  }
  milliseconds now() const { return milliseconds(now_.load()); }
  milliseconds raised() const { return milliseconds(raised_); }

 private:
  mutable std::atomic<std::int64_t> now_{0};
  mutable std::int64_t raised_ = -1;
  milliseconds when_{};
  mutable std::function<void()> at_;
};

struct Answer {
  std::vector<protocol::HelperEvent> events;
  std::vector<milliseconds> at;  // the clock's time of each event
  RunOutcome outcome;
};

struct Mock {
  explicit Mock(int scenario) : clock(std::make_shared<HookClock>()), helper(scenario, clock) {}
  Answer run(std::string_view command) {
    Answer r;
    r.outcome = helper.run(command, abandon, stop, [&](protocol::HelperEvent e) {
      r.events.push_back(std::move(e));
      r.at.push_back(clock->now());
    });
    return r;
  }
  std::shared_ptr<HookClock> clock;
  MockHelper helper;
  std::atomic<bool> abandon{false};
  std::atomic<bool> stop{false};
};

std::vector<protocol::HelperEvent> events_of(std::string_view name) {
  std::vector<protocol::HelperEvent> out;
  for (auto line : answer_lines(fixture(name).text)) out.push_back(protocol::parse_line(line));
  return out;
}

TEST(MockHelper, EachScenarioAnswersWithItsFixtures) {
  struct Step {
    const char* command;
    const char* fixture;
    int status;
  };
  struct Case {
    int scenario;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {0,
       {{"status", "status-unenrolled", 0},
        {"stop", "status-unenrolled", 0},
        {"start", "status-unenrolled", 0},
        {"onboard", "onboard-success", 0},
        {"status", "status-ready", 0},
        {"stop", "status-stopped", 0},
        {"set-roots", "status-stopped", 0},
        {"start", "status-ready", 0},
        {"harnesses", "harnesses", 0}}},
      {1, {{"status", "status-ready", 0}, {"stop", "status-stopped", 0}, {"status", "status-stopped", 0}}},
      {2, {{"status", "status-ready", 0}, {"harnesses", "harnesses", 0}}},
      {3, {{"onboard", "onboard-denied", 1}, {"status", "status-unenrolled", 0}, {"harnesses", "harnesses", 0}}},
      {4, {{"onboard", "onboard-expired", 1}, {"status", "status-unenrolled", 0}}},
  };
  for (const auto& c : cases) {
    Mock mock(c.scenario);
    for (const auto& step : c.steps) {
      const Answer r = mock.run(step.command);
      EXPECT_EQ(r.outcome, RunOutcome::exited(step.status)) << c.scenario << " " << step.command;
      EXPECT_EQ(r.events, events_of(step.fixture)) << c.scenario << " " << step.command;
      for (const auto& e : r.events)
        EXPECT_FALSE(std::holds_alternative<protocol::Unreadable>(e)) << c.scenario << " " << step.command;
    }
  }
  const auto tools = std::get<protocol::Harnesses>(events_of("harnesses")[0]).tools;
  EXPECT_EQ(tools, (std::vector<std::string>{"codex", "claude"}));
}

TEST(MockHelper, OnboardingTakesTheHelpersPausesOnTheAppsClock) {
  Mock mock(0);
  const Answer r = mock.run("onboard");
  const std::vector<milliseconds> expected = {milliseconds(900),   milliseconds(2'400),  milliseconds(7'400),
                                              milliseconds(8'900), milliseconds(10'400), milliseconds(11'900)};
  EXPECT_EQ(r.at, expected);
  Mock denied(3);
  EXPECT_EQ(denied.run("onboard").at.back(), milliseconds(900 + 1'500 + 5'000)) << "5 s before the error";
}

TEST(MockHelper, StopCancelsWithinOneSliceUntilThePointOfNoReturn) {
  const auto cancelled = protocol::parse_line(
      R"({"code":"ENROLLMENT_CANCELLED","event":"error","message":"Setup was asked to start over. Nothing was enrolled.","retryable":true})");
  ASSERT_TRUE(std::holds_alternative<protocol::Error>(cancelled));
  struct Case {
    milliseconds when;
    bool cancels;
  };
  // Provisioning is delivered at 7.4 s.
  const std::vector<Case> cases = {{milliseconds(100), true},    {milliseconds(2'000), true},
                                   {milliseconds(5'000), true},  {milliseconds(7'390), true},
                                   {milliseconds(7'450), false}, {milliseconds(11'000), false}};
  for (const auto& c : cases) {
    Mock mock(0);
    mock.clock->hook(c.when, [&] { mock.stop = true; });
    const Answer r = mock.run("onboard");
    if (c.cancels) {
      EXPECT_EQ(r.outcome, RunOutcome::exited(1)) << c.when.count();
      EXPECT_EQ(r.events.back(), cancelled) << c.when.count();
      EXPECT_LE(r.at.back() - mock.clock->raised(), kSlice) << c.when.count();
      EXPECT_EQ(mock.run("status").events, events_of("status-unenrolled")) << c.when.count();
    } else {
      EXPECT_EQ(r.outcome, RunOutcome::exited(0)) << c.when.count();
      EXPECT_EQ(r.events, events_of("onboard-success")) << c.when.count();
      EXPECT_EQ(mock.run("status").events, events_of("status-ready")) << c.when.count();
    }
  }
}

TEST(MockHelper, AbandonEndsOnboardingWithinOneSliceAtAnyTime) {
  for (const milliseconds when : {milliseconds(10), milliseconds(3'000), milliseconds(8'000), milliseconds(11'880)}) {
    Mock mock(0);
    mock.clock->hook(when, [&] { mock.abandon = true; });
    const Answer r = mock.run("onboard");
    EXPECT_EQ(r.outcome, RunOutcome::abandoned()) << when.count();
    EXPECT_LE(mock.clock->now() - mock.clock->raised(), kSlice) << when.count();
    EXPECT_LT(r.events.size(), 6u) << when.count();
  }
}

TEST(MockHelper, CommandsPauseOnlyInMockMode) {
  const ManualClock clock(1'700'000'000);
  const milliseconds start = clock.monotonic();
  mock_pause(false, clock);
  EXPECT_EQ(clock.monotonic(), start);
  mock_pause(true, clock);
  EXPECT_EQ(clock.monotonic() - start, milliseconds(700));
}

TEST(SelfCheck, PassesOnTheFixturesAndNamesTheFirstOneATamperedReaderFails) {
  EXPECT_EQ(fixtures().size(), 13u);
  EXPECT_EQ(self_check(), 27);
  const auto refusing = [](std::function<bool(std::string_view, const protocol::HelperEvent&)> refuse) {
    return [refuse](std::string_view line) {
      auto e = protocol::parse_line(line);
      return refuse(line, e) ? protocol::HelperEvent{protocol::Unreadable{}} : e;
    };
  };
  struct Case {
    const char* name;
    Reader reader;
    const char* failing;
  };
  const std::vector<Case> cases = {
      {"refuses the older Windows status form", refusing([](std::string_view line, const protocol::HelperEvent& e) {
         return std::holds_alternative<desktop::Status>(e) && line.starts_with(R"({"event":"status")");
       }),
       "status-ready-windows"},
      {"refuses everything", refusing([](auto, const auto&) { return true; }), "harnesses"},
      {"refuses errors",
       refusing([](auto, const protocol::HelperEvent& e) { return std::holds_alternative<protocol::Error>(e); }),
       "onboard-denied"},
      {"refuses updates",
       refusing([](auto, const protocol::HelperEvent& e) { return std::holds_alternative<protocol::Update>(e); }),
       "update-unavailable-windows"},
      {"reads a status as two events",
       [](std::string_view line) {
         auto e = protocol::parse_line(line);
         return std::holds_alternative<desktop::Status>(e) ? protocol::HelperEvent{protocol::Progress{}} : e;
       },
       "status-unenrolled"},
  };
  for (const auto& c : cases) EXPECT_EQ(self_check(c.reader), std::unexpected(std::string(c.failing))) << c.name;
}

}  // namespace
}  // namespace zorvik::desktop::mock
