// The picker: which session a tick runs and when, the window outcomes, the
// cancel it finalises, and the timers that start it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "ota/engine/engine_session_fixture.hpp"
#include "ota/engine/plan_message.hpp"
#include "ota/self_update/slot_store.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using namespace std::chrono_literals;
using zorvik::Json;
using zorvik::testing::eventually;

class EnginePicker : public zorvik_agent::testing::EngineSessionTest {
 protected:
  // A daily UTC window of 30 minutes opening at `opens` (whole minutes).
  void store_daily_window(zorvik::SystemTime opens) {
    const auto minutes = std::chrono::floor<std::chrono::minutes>(opens - std::chrono::floor<std::chrono::days>(opens));
    zorvik_agent::ota::state::WindowSet set;
    set.windows_rev = "r1";
    set.computed_at = "2026-01-01T00:00:00Z";
    const std::string start = fmt::format("{:02}:{:02}", minutes.count() / 60, minutes.count() % 60);
    set.windows.push_back({"w1", "UTC", {0, 1, 2, 3, 4, 5, 6}, start, 30});
    ASSERT_TRUE(store_->replace_window_set(set));
  }
};

TEST_F(EnginePicker, TwoTicksRunOneSessionOnce) {
  // The step notes each start, then waits until the test lets it finish.
  const auto marker = path("started");
  const auto go = path("go");
  queue(shell_manifest(
      "d-1", "rel-1", "2026-01-01T00:00:00Z",
      "echo run >> '" + marker.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done"));

  std::thread first([&] { EXPECT_TRUE(engine_->picker_tick()); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_TRUE(engine_->running());
  // The second tick finds the same session and is turned away by the run's
  // admission.
  EXPECT_TRUE(engine_->picker_tick());
  EXPECT_TRUE(engine_->running());
  ASSERT_TRUE(zorvik::write_file_atomic(go, "go"));
  first.join();

  EXPECT_EQ(session("d-1").status, SessionStatus::successful);
  EXPECT_EQ(zorvik::read_file(marker).value_or(""), "run\n");
  ASSERT_TRUE(engine_->wait_quiet(30s));
  EXPECT_FALSE(engine_->running());
  std::size_t started = 0;
  for (const auto& r : session_reports("d-1")) started += r["status"] == "started";
  EXPECT_EQ(started, 1u);
}

// The intake's verdict serves the tick only for the bytes it verified: a
// stored manifest changed afterwards is verified again, and one that does
// not verify is not run.
TEST_F(EnginePicker, AManifestChangedAfterItsIntakeIsVerifiedAgainBeforeItRuns) {
  const auto marker = path("ran");
  const auto m = shell_manifest("d-1", "rel-1", "2026-01-01T00:00:00Z", "true");
  auto message = zorvik_agent::ota::engine::read_plan_message(signed_manifest(m));
  ASSERT_TRUE(message);
  engine_->handle_control_plan(*message);
  ASSERT_EQ(session("d-1").status, SessionStatus::queued);

  auto changed = m;
  changed.components[0].steps[0].params.args = {"-c", "echo ran > '" + marker.string() + "'"};
  auto tampered = Json::parse(signed_manifest(changed));
  tampered["signature"] = Json::parse(signed_manifest(m))["signature"];
  ASSERT_TRUE(store_->put_manifest("d-1", tampered.dump()));

  EXPECT_TRUE(engine_->picker_tick());
  ASSERT_TRUE(engine_->wait_quiet(30s));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(session("d-1").status, SessionStatus::queued);
}

TEST_F(EnginePicker, AFutureScheduleWaitsEvenBeyondTheClocksRangeAndAnUnreadableOneIsDue) {
  struct Case {
    std::string scheduled_at;
    SessionStatus status_after_tick;
  };
  const std::string later = zorvik::rfc3339(zorvik::now() + 1h);
  int n = 0;
  for (const auto& c : {Case{later, SessionStatus::queued}, Case{"2999-01-01T00:00:00Z", SessionStatus::queued},
                        Case{"next tuesday", SessionStatus::successful}}) {
    SCOPED_TRACE(c.scheduled_at);
    const std::string id = "d-" + std::to_string(n++);
    queue(shell_manifest(id));
    edit_session(id, [&](auto& row) { row.scheduled_at = c.scheduled_at; });
    ASSERT_TRUE(engine_->picker_tick());
    EXPECT_EQ(session(id).status, c.status_after_tick);
    ASSERT_TRUE(engine_->wait_quiet(30s));
    edit_session(id, [](auto& row) { row.status = SessionStatus::successful; });  // out of the next case's way
  }
}

TEST_F(EnginePicker, TheWindowTimerStartsTheSessionOnceItsScheduleComes) {
  queue(shell_manifest("d-soon"));
  const auto scheduled = zorvik::now() + 1500ms;
  edit_session("d-soon", [&](auto& row) { row.scheduled_at = zorvik::rfc3339(scheduled); });
  engine_->start_picker();
  engine_->start_window_timer();
  ASSERT_TRUE(eventually([&] { return session("d-soon").status == SessionStatus::successful; }, 30s));
  const auto started = zorvik::parse_rfc3339(session("d-soon").started_at.value_or(""));
  ASSERT_TRUE(started);
  EXPECT_GE(*started, scheduled);
}

TEST_F(EnginePicker, ACancelRequestedSessionIsFinalisedInsteadOfRun) {
  const auto marker = path("ran");
  queue(shell_manifest("d-c", "rel-1", "2026-01-01T00:00:00Z", "touch '" + marker.string() + "'"));
  ASSERT_TRUE(store_->set_cancel_requested("d-c", true));
  ASSERT_TRUE(engine_->picker_tick());
  EXPECT_EQ(session("d-c").status, SessionStatus::cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker));
  const auto rows = rows_of("d-c");
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows.back().terminal);
  EXPECT_EQ(Json::parse(rows.back().payload)["status"], "cancelled");
}

TEST_F(EnginePicker, ADeploymentWithAnArmedSelfUpdateTrialIsLeftAlone) {
  zorvik::testing::LogFileCapture log;
  queue(shell_manifest("d-agent"));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty(
      "a", "5.0.8", store_->tenant_stamp("dev-1")));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context({"d-agent", "c1", "s1", 1}));
  ASSERT_TRUE(engine_->picker_tick());
  EXPECT_EQ(session("d-agent").status, SessionStatus::queued);
  EXPECT_TRUE(rows_of("d-agent").empty());
  EXPECT_TRUE(log.has("ota resume skipped: self-update trial is armed; awaiting boot-time confirm/revert"))
      << log.text();
  EXPECT_TRUE(log.has("deployment_id=d-agent")) << log.text();
}

TEST_F(EnginePicker, OutsideItsWindowASessionWaitsAndOnceTheMissesRunOutItFails) {
  const auto now = zorvik::now();

  // The only window opens in six hours: the session waits for it.
  store_daily_window(now + 6h);
  auto waiting = shell_manifest("d-wait");
  waiting.window_policy = "next_window";
  queue(waiting);
  ASSERT_TRUE(engine_->picker_tick());
  EXPECT_EQ(session("d-wait").status, SessionStatus::awaiting_window);
  auto reports = session_reports("d-wait");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "awaiting-window");
  EXPECT_EQ(reports[0]["next_window_open_at"], zorvik::rfc3339(std::chrono::floor<std::chrono::minutes>(now + 6h)));
  EXPECT_FALSE(rows_of("d-wait")[0].terminal);
  edit_session("d-wait", [](auto& row) { row.status = SessionStatus::successful; });

  // Queued a day ago with a window two hours back, failing after one miss.
  store_daily_window(now - 2h);
  auto missed = shell_manifest("d-missed");
  missed.window_policy = "next_window";
  missed.missed_window_escalation = zorvik_agent::ota::manifest::MissedWindowEscalation{1, "fail"};
  queue(missed);
  set_queued_at("d-missed", zorvik::rfc3339(now - 26h));
  ASSERT_TRUE(engine_->picker_tick());
  const auto row = session("d-missed");
  EXPECT_EQ(row.status, SessionStatus::failure);
  EXPECT_TRUE(row.finished_at);
  reports = session_reports("d-missed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "failed");
  EXPECT_EQ(reports[0]["error"], "window_missed_exhausted");
  EXPECT_EQ(reports[0]["reason"], "window_missed_exhausted");
  EXPECT_TRUE(rows_of("d-missed")[0].terminal);
}

class EnginePickerHeldPoll : public EnginePicker {
 protected:
  zorvik_agent::ota::engine::EngineDeps deps() override {
    auto d = EnginePicker::deps();
    d.held_poll_interval = 20ms;
    return d;
  }
};

TEST_F(EnginePickerHeldPoll, AnInterruptedSessionIsResumedByTheHeldPoll) {
  queue(shell_manifest("d-resume"));
  edit_session("d-resume", [](auto& row) {
    row.status = SessionStatus::in_progress;
    row.started_at = "2026-02-02T00:00:00Z";
  });
  engine_->start_picker();
  engine_->start_held_poll_timer();
  EXPECT_TRUE(eventually([&] { return session("d-resume").status == SessionStatus::successful; }, 30s));
  EXPECT_EQ(session("d-resume").started_at, "2026-02-02T00:00:00Z");
}

}  // namespace
