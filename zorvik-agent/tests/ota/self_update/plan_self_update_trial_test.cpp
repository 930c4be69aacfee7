// The agent's side of a self-update trial on a real slot layout and a real
// state.db, with reports read back from the report outbox. Which slot runs is
// found from the running executable's path, so the tests that confirm run
// here with a slot's executable linked to this test program, and the start-up
// reconciliation runs in zorvik-trial-agent started from a slot's path:
// directly, or as a launchctl stand-in job started from slots/current, which
// the real service manager restarts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/self_update/agent_bootstrap.hpp"
#include "ota/self_update/slot_store.hpp"
#include "platform/agent_slots.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/self_process.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace zorvik_agent::ota::self_update::bootstrap {
namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

namespace fs = std::filesystem;
namespace slots = zorvik_core::platform::agent_slots;
namespace platform = zorvik_core::platform;
using store::TenantStamp;
using zorvik::testing::eventually;
using zorvik_agent::ota::self_update::AgentSlotsRow;
using zorvik_agent::ota::self_update::SelfUpdateContext;

// What zorvik-trial-agent reports with.
constexpr const char* kTopic = "zorvik/dev-1/ota/report/success";
constexpr const char* kService = "zvtest-trial";
const std::string kFarAhead = "2200-01-01T00:00:00Z";
const std::string kLongAgo = "2001-01-01T00:00:00Z";
const TenantStamp kTenant{"dev-1", "proj-1", "fleet-1"};
constexpr const char* kInterrupted = "self-update interrupted: trial is no longer pending";
constexpr const char* kRefusal = "refusing to confirm a self-update trial from a non-trial slot";

struct Report {
  std::string payload;
  bool terminal = false;
  std::optional<std::string> project_id;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << r.payload << (r.terminal ? " terminal" : "") << " project=" << r.project_id.value_or("null");
}

std::string with_error(const std::optional<std::string>& error) {
  return error ? fmt::format(R"("error":"{}",)", *error) : "";
}

// The step report of component "comp-agent".
std::string step_report(const std::string& dep, const std::string& status, const std::optional<std::string>& error,
                        const std::string& step = "install", int attempt = 1) {
  return fmt::format(
      R"({{"attempt":{},"component_id":"comp-agent","deployment_id":"{}",{}"kind":"plan","status":"{}","step_id":"{}"}})",
      attempt, dep, with_error(error), status, step);
}

std::string session_report(const std::string& dep, const std::string& status, const std::optional<std::string>& error) {
  return fmt::format(
      R"({{"attempt":1,"component_id":"{0}","deployment_id":"{0}",{1}"kind":"plan","release_id":"rel-1","status":"{2}"}})",
      dep, with_error(error), status);
}

class SelfUpdateTrialTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new root with a new state.db.
  void fresh() {
    store_.reset();
    dir_.emplace();
    root_ = dir_->path();
    store_ = state::testing::open_store(store::default_state_db_path(root_));
    ASSERT_TRUE(store_);
  }

  // Slot "a" is active at 1.0.0, "b" (when pending) on trial with 2.0.0.
  void seed_slots(bool pending, const std::string& deadline = kFarAhead, int boot_attempts = 0) {
    AgentSlotsRow row;
    row.active_slot = "a";
    row.active_version = "1.0.0";
    if (pending) {
      row.pending_slot = "b";
      row.pending_version = "2.0.0";
      row.pending_deadline = deadline;
    }
    row.boot_attempts = boot_attempts;
    row.device_id = "dev-1";
    row.project_id = "proj-1";
    row.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).upsert_agent_slots(row));
  }

  // A session with component "comp-agent" (named `name`) holding `steps`,
  // its status set and, with `armed`, the self-update context on its first step.
  void seed_session(const std::string& dep, SessionStatus status, bool armed, const std::string& name = "vantrel-agent",
                    std::vector<state::SeedStep> steps = {{"install", "install", 0, "k1"}}) {
    state::SessionSeed seed{dep, "rel-1", {{"comp-agent", name, 0, std::move(steps)}}};
    ASSERT_TRUE(store_->seed_session(seed, "hash", kTenant, "2026-01-01T00:00:00Z"));
    auto session = store_->get_session(dep)->value();
    session.status = status;
    ASSERT_TRUE(store_->upsert_session(session));
    if (armed) {
      ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(
          SelfUpdateContext{dep, "comp-agent", "install", 1}));
    }
  }

  std::vector<Report> reports(const std::string& dep) const {
    auto db = *zorvik::sqlite::Database::open(store::default_state_db_path(root_));
    auto stmt = *db.prepare(
        "SELECT payload, terminal, project_id FROM ota_report_outbox WHERE deployment_id = ?1 AND topic = ?2 "
        "ORDER BY id");
    EXPECT_TRUE(stmt.bind(1, dep));
    EXPECT_TRUE(stmt.bind(2, std::string(kTopic)));
    std::vector<Report> out;
    while (*stmt.step()) {
      out.push_back({*stmt.column<std::string>(0), *stmt.column<std::int64_t>(1) != 0,
                     *stmt.column<std::optional<std::string>>(2)});
    }
    return out;
  }
  SessionStatus session_status(const std::string& dep) const { return store_->get_session(dep)->value().status; }
  AgentSlotsRow row() const { return zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots()->value(); }
  std::optional<SelfUpdateContext> context() const {
    return *zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context();
  }
  std::string current_link() const { return fs::read_symlink(root_ / "slots/current").filename().string(); }

  // Slot `slot`'s executable is this test program; the other slot holds
  // another file. With none, this program runs from outside the slots.
  void run_here_as(const std::optional<std::string>& slot) {
    auto self = platform::current_executable();
    ASSERT_TRUE(self) << self.error().render();
    for (const char* s : {"a", "b"}) {
      const fs::path exe = slots::slot_binary_path(root_, s);
      fs::create_directories(exe.parent_path());
      fs::remove(exe);
      if (slot == s)
        fs::create_symlink(*self, exe);
      else
        ASSERT_TRUE(zorvik::write_file_atomic(exe, "another agent", 0755));
    }
    ASSERT_TRUE(slots::flip_current(root_, "b"));
  }

  AgentBootstrap bootstrap() const {
    return AgentBootstrap{.root_dir = root_,
                          .service_name = kService,
                          .device_id = "dev-1",
                          .agent_version = "5.0.8",
                          .report_topic = kTopic,
                          .store = store_,
                          .platform = nullptr};
  }

  std::optional<zorvik::testing::TempDir> dir_;
  fs::path root_;
  std::shared_ptr<state::OtaStateStore> store_;
};

TEST_F(SelfUpdateTrialTest, OrphanedSessionsAreClosedWithTheirReports) {
  const std::string reverted(kTrialNotConfirmed);
  const std::vector<Report> rolled_back = {{step_report("dep-1", "rolled-back", reverted), false, "proj-1"},
                                           {session_report("dep-1", "rolled-back", reverted), true, "proj-1"}};
  auto interrupted = [](const std::string& step, int attempt) {
    return std::vector<Report>{{step_report("dep-1", "failed", kInterrupted, step, attempt), false, "proj-1"},
                               {session_report("dep-1", "failed", kInterrupted), true, "proj-1"}};
  };
  const std::vector<state::SeedStep> one_step = {{"install", "install", 0, "k1"}};
  // Plan order differs from the order of the step ids.
  const std::vector<state::SeedStep> staged = {{"stage", "preinstall", 0, "k0"}, {"install", "install", 1, "k1"}};
  struct Case {
    const char* name;
    bool pending = false;
    SessionStatus session_status = SessionStatus::in_progress;
    bool armed = true;  // a self-update context is stored
    const char* component_name = "vantrel-agent";
    std::vector<state::SeedStep> steps = {};
    int step_attempt = 0;  // stored on the first step when not 0
    const char* topic = kTopic;
    bool closed = false;
    std::vector<Report> reports = {};
    SessionStatus status_after = SessionStatus::in_progress;
    std::optional<StepStatus> step_after = std::nullopt;  // the status stored on the reported step
  };
  const std::vector<Case> cases = {
      {.name = "trial ended unconfirmed",
       .steps = one_step,
       .closed = true,
       .reports = rolled_back,
       .status_after = SessionStatus::rolled_back,
       .step_after = StepStatus::rolled_back},
      {.name = "held session ended unconfirmed",
       .session_status = SessionStatus::held,
       .steps = one_step,
       .closed = true,
       .reports = rolled_back,
       .status_after = SessionStatus::rolled_back},
      {.name = "trial still pending", .pending = true, .steps = one_step},
      {.name = "its session already ended",
       .session_status = SessionStatus::successful,
       .steps = one_step,
       .status_after = SessionStatus::successful},
      {.name = "blank report topic: context only cleared", .steps = one_step, .topic = " \t", .closed = true},
      {.name = "interrupted before the trial",
       .armed = false,
       .steps = staged,
       .step_attempt = 2,
       .closed = true,
       .reports = interrupted("stage", 2),
       .status_after = SessionStatus::failure,
       .step_after = StepStatus::failed},
      {.name = "interrupted, the component has no steps",
       .armed = false,
       .closed = true,
       .reports = interrupted("install", 1),
       .status_after = SessionStatus::failure},
      {.name = "no self-update in the active session", .armed = false, .component_name = "firmware", .steps = one_step},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    seed_slots(c.pending);
    seed_session("dep-1", c.session_status, c.armed, c.component_name, c.steps);
    if (c.step_attempt != 0) {
      auto step = store_->get_step("dep-1", c.steps.front().step_id)->value();
      step.attempt = c.step_attempt;
      ASSERT_TRUE(store_->upsert_step(step));
    }

    auto closed = fail_orphaned_self_update_session(*store_, c.topic, "dev-1");
    ASSERT_TRUE(closed) << closed.error().render();
    EXPECT_EQ(*closed, c.closed);
    EXPECT_EQ(reports("dep-1"), c.reports);
    EXPECT_EQ(session_status("dep-1"), c.status_after);
    if (c.step_after) {
      EXPECT_EQ(store_->get_step("dep-1", c.steps.front().step_id)->value().status, *c.step_after);
    }
    // Only a running trial keeps its context.
    EXPECT_EQ(context().has_value(), c.pending);
  }
}

TEST_F(SelfUpdateTrialTest, ConfirmationOnlyFromThePendingSlot) {
  struct Case {
    const char* name;
    std::optional<std::string> running;
    bool settled;
    bool confirmed;
    bool refused;  // the refusal is logged
  };
  const Case cases[] = {
      {"from the pending slot", "b", true, true, false},
      {"not settled yet", "b", false, false, false},
      {"from the old slot", "a", true, false, true},
      {"from an undetected slot", std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_here_as(c.running);
    seed_slots(true);
    seed_session("dep-1", SessionStatus::in_progress, true);
    const AgentSlotsRow before = row();

    ::testing::internal::CaptureStderr();
    auto confirmed = bootstrap().confirm_after_reconnect(c.settled);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(confirmed) << confirmed.error().render();
    EXPECT_EQ(*confirmed, c.confirmed);
    EXPECT_EQ(err.find(kRefusal) != std::string::npos, c.refused) << err;
    if (!c.confirmed) {
      EXPECT_EQ(row(), before);
      EXPECT_EQ(reports("dep-1"), std::vector<Report>{});
      EXPECT_EQ(session_status("dep-1"), SessionStatus::in_progress);
      EXPECT_TRUE(context());
      continue;
    }
    const AgentSlotsRow after = row();
    EXPECT_EQ(after.active_slot, "b");
    EXPECT_EQ(after.active_version, "2.0.0");
    EXPECT_EQ(after.pending_slot, std::nullopt);
    EXPECT_EQ(after.pending_deadline, std::nullopt);
    EXPECT_EQ(after.project_id, "proj-1");  // the row's tenant stays
    EXPECT_EQ(reports("dep-1"),
              (std::vector<Report>{{step_report("dep-1", "successful", std::nullopt), false, "proj-1"},
                                   {session_report("dep-1", "installed", std::nullopt), true, "proj-1"}}));
    EXPECT_EQ(session_status("dep-1"), SessionStatus::successful);
    EXPECT_EQ(context(), std::nullopt);
    // A second attempt finds nothing pending.
    EXPECT_EQ(bootstrap().confirm_after_reconnect(true).value_or(true), false);
  }
}

TEST_F(SelfUpdateTrialTest, ConfirmationsAtOnceConfirmAndReportOnce) {
  run_here_as("b");
  seed_slots(true);
  seed_session("dep-1", SessionStatus::in_progress, true);
  auto agent = std::make_shared<const AgentBootstrap>(bootstrap());
  auto gate = std::make_shared<StartGate>(std::chrono::seconds(0));
  gate->start();

  constexpr int kHooks = 8;
  std::latch go(kHooks + 1);
  std::atomic<int> confirmed{0}, failed{0};
  std::vector<std::thread> hooks;
  for (int i = 0; i < kHooks; ++i) {
    hooks.emplace_back([&] {
      go.arrive_and_wait();
      auto r = agent->confirm_after_reconnect(true);
      if (!r) ++failed;
      if (r && *r) ++confirmed;
    });
  }
  go.arrive_and_wait();
  std::jthread watch = AgentBootstrap::spawn_confirm_watch(agent, gate);
  for (auto& t : hooks) t.join();
  if (watch.joinable()) watch.join();

  EXPECT_EQ(failed, 0);
  EXPECT_LE(confirmed, 1);
  EXPECT_EQ(reports("dep-1"),
            (std::vector<Report>{{step_report("dep-1", "successful", std::nullopt), false, "proj-1"},
                                 {session_report("dep-1", "installed", std::nullopt), true, "proj-1"}}));
  EXPECT_EQ(row().active_slot, "b");
  EXPECT_EQ(row().pending_slot, std::nullopt);
}

bool thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    auto comm = zorvik::read_file(task.path() / "comm");
    if (comm && zorvik::trim(*comm) == name) return true;
  }
  return false;
}

TEST_F(SelfUpdateTrialTest, ConfirmationThreadConfirmsOnceTheGateHasSettled) {
  struct Case {
    const char* name;
    bool pending;
    std::chrono::seconds deadline_in;
    bool gate_started;
    bool thread;
    bool confirmed;
  };
  const Case cases[] = {
      {"settled gate", true, std::chrono::seconds(120), true, true, true},
      // Watches 1 s and 2 s more, then ends on its own.
      {"gate never settles", true, std::chrono::seconds(1), false, true, false},
      {"nothing pending", false, std::chrono::seconds(120), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_here_as("b");
    seed_slots(c.pending, zorvik::rfc3339(zorvik::now() + c.deadline_in));
    seed_session("dep-1", SessionStatus::in_progress, true);
    auto gate = std::make_shared<StartGate>(std::chrono::seconds(0));
    if (c.gate_started) gate->start();

    std::jthread watch = AgentBootstrap::spawn_confirm_watch(std::make_shared<const AgentBootstrap>(bootstrap()), gate);
    EXPECT_EQ(watch.joinable(), c.thread);
    if (!c.thread) continue;
    if (!c.confirmed) {
      EXPECT_TRUE(eventually([] { return thread_named("ota-selfupdate-"); }));
    }
    watch.join();  // it ends on its own
    EXPECT_EQ(row().pending_slot.has_value(), !c.confirmed);
    EXPECT_EQ(reports("dep-1").size(), c.confirmed ? 2u : 0u);
  }
}

TEST_F(SelfUpdateTrialTest, ConfirmationThreadStopsWhenAsked) {
  run_here_as("b");
  seed_slots(true);
  auto gate = std::make_shared<StartGate>(std::chrono::hours(1));
  gate->start();
  std::jthread watch = AgentBootstrap::spawn_confirm_watch(std::make_shared<const AgentBootstrap>(bootstrap()), gate);
  ASSERT_TRUE(watch.joinable());
  watch.request_stop();
  watch.join();
  EXPECT_TRUE(row().pending_slot);
}

TEST(ConfirmWatchTime, TheTrialsRemainingTimeElseFiveMinutes) {
  const auto now = zorvik::now();
  struct Case {
    const char* name;
    std::optional<std::string> deadline;
    std::chrono::seconds watch;
  };
  const Case cases[] = {
      {"90.5 s left", zorvik::rfc3339(now + std::chrono::milliseconds(90500)), std::chrono::seconds(90)},
      {"deadline passed", zorvik::rfc3339(now - std::chrono::seconds(5)), kDefaultConfirmWatch},
      {"no deadline", std::nullopt, kDefaultConfirmWatch},
      {"unreadable deadline", "tomorrow", kDefaultConfirmWatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSlotsRow row;
    row.pending_slot = "b";
    row.pending_deadline = c.deadline;
    EXPECT_EQ(confirm_watch_time(row, now), c.watch);
  }
}

TEST(StartGate, SettlesOnlyOnceStartedAndTheSettleTimeHasPassed) {
  StartGate never(std::chrono::seconds(0));
  EXPECT_FALSE(never.settled());
  StartGate later(std::chrono::seconds(60));
  later.start();
  EXPECT_FALSE(later.settled());
  later.start(std::chrono::steady_clock::now() - std::chrono::seconds(60));
  EXPECT_TRUE(later.settled());
}

// zorvik-trial-agent as the agent: copies of one image in both slots.
class TrialAgentTest : public SelfUpdateTrialTest {
 protected:
  void SetUp() override {
    SelfUpdateTrialTest::SetUp();
    const fs::path image = root_ / "image";
    fs::copy_file(zorvik::testing::bin_path("zorvik-trial-agent"), image);
    for (const char* s : {"a", "b"}) {
      const fs::path exe = slots::slot_binary_path(root_, s);
      fs::create_directories(exe.parent_path());
      fs::create_hard_link(image, exe);
    }
    ASSERT_TRUE(slots::flip_current(root_, "b"));
    platform::host_tools::set_stand_in_dir_for_test(tools_dir());
    env_.set("ZORVIK_STANDIN_STATE_DIR", state_dir().string());
    env_.set("ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE", "1");
  }
  void TearDown() override {
    if (job_loaded_) (void)services_.uninstall(kService);
    platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
  }

  fs::path tools_dir() const { return zorvik::testing::bin_path("launchctl").parent_path(); }
  fs::path state_dir() const { return jobs_ / "state"; }
  std::vector<std::string> agent_args(const fs::path& exe) const {
    return {exe.string(), root_.string(), kService, tools_dir().string(), state_dir().string()};
  }
  // The lines of <root>/boots from the `from`th on, sorted.
  std::vector<std::string> boots(std::size_t from = 0) const {
    auto text = zorvik::read_file(root_ / "boots").value_or("");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  zorvik::testing::ProcessResult run_agent_from(const fs::path& exe, std::optional<std::string> boot_counted) {
    return zorvik::testing::run_process(
        {.args = agent_args(exe), .env = {{"ZORVIK_BOOT_COUNTED", std::move(boot_counted)}, {"NO_COLOR", "1"}}});
  }

  zorvik::testing::TempDir jobs_;
  zorvik::testing::TempDir daemons_;
  zorvik::testing::ScopedEnv env_;
  platform::DarwinServiceManager services_{daemons_.path()};
  bool job_loaded_ = false;
};

TEST_F(TrialAgentTest, ARunningTrialsBootIsCountedUnlessTheLauncherCountedIt) {
  struct Case {
    const char* name;
    std::optional<std::string> boot_counted;
    const char* run_from;  // a slot, or "image" outside the slots
    std::string line;
    int attempts;
  };
  const Case cases[] = {
      {"variable unset", std::nullopt, "b", "b count-boot closed=0", 2},
      {"counted by the launcher", "1", "b", "b count-boot closed=0", 1},
      {"not exactly 1", "true", "b", "b count-boot closed=0", 2},
      {"run from outside the slots", std::nullopt, "image", "none no-pending closed=0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_slots(true, kFarAhead, 1);
    const std::size_t seen = boots().size();
    const fs::path exe =
        c.run_from == std::string("image") ? root_ / "image" : slots::slot_binary_path(root_, c.run_from);
    auto res = run_agent_from(exe, c.boot_counted);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(boots(seen), std::vector<std::string>{c.line});
    EXPECT_EQ(row().boot_attempts, c.attempts);
    EXPECT_EQ(row().project_id, "proj-1");  // counting keeps the row's tenant
    EXPECT_EQ(row().pending_slot, "b");
    EXPECT_EQ(current_link(), "b");
  }
}

TEST_F(TrialAgentTest, RevertReportsRolledBackAndTheRestartRunsTheActiveSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager's jobs need root";
  // The agent's service: slots/current/zorvik-agent, kept alive. Its first
  // boot, without ZORVIK_BOOT_COUNTED in a job's environment, counts itself.
  seed_slots(true, kFarAhead, 0);
  auto installed = services_.install(kService, (root_ / "slots/current/zorvik-agent").string(),
                                     {root_.string(), kService, tools_dir().string(), state_dir().string(), "--stay"});
  ASSERT_TRUE(installed) << installed.error().render();
  job_loaded_ = true;
  ASSERT_TRUE(eventually([&] { return boots().size() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(boots(), std::vector<std::string>{"b count-boot closed=0"});
  EXPECT_EQ(row().boot_attempts, 1);

  struct Case {
    const char* name;
    std::string deadline;
    int attempts;
    const char* run_from;
  };
  const Case cases[] = {
      {"deadline passed", kLongAgo, 1, "b"},
      {"three boots counted", kFarAhead, 3, "b"},
      {"booted the active slot", kFarAhead, 0, "a"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopped: only the restart request can bring the job back.
    ASSERT_TRUE(services_.stop(kService));
    ASSERT_TRUE(slots::flip_current(root_, "b"));
    seed_slots(true, c.deadline, c.attempts);
    const std::string dep = "dep-" + std::to_string(++n);
    seed_session(dep, SessionStatus::in_progress, true);
    const std::size_t seen = boots().size();

    auto res = run_agent_from(slots::slot_binary_path(root_, c.run_from), std::nullopt);
    ASSERT_EQ(res.status, 0) << res.err;
    // This run reverted; the job came back from slots/current, now slot "a".
    ASSERT_TRUE(eventually([&] { return boots(seen).size() == 2; }, std::chrono::seconds(60))) << res.err;
    EXPECT_EQ(boots(seen),
              (std::vector<std::string>{"a no-pending closed=0", std::string(c.run_from) + " revert closed=0"}));
    EXPECT_EQ(current_link(), "a");
    const AgentSlotsRow after = row();
    EXPECT_EQ(after.active_slot, "a");
    EXPECT_EQ(after.active_version, "1.0.0");
    EXPECT_EQ(after.pending_slot, std::nullopt);
    EXPECT_EQ(after.pending_version, std::nullopt);
    EXPECT_EQ(after.pending_deadline, std::nullopt);
    EXPECT_EQ(after.boot_attempts, 0);
    const std::string message(kTrialNotConfirmed);
    // Stamped with the row's project, which the revert keeps.
    EXPECT_EQ(after.project_id, "proj-1");
    EXPECT_EQ(reports(dep), (std::vector<Report>{{step_report(dep, "rolled-back", message), false, "proj-1"},
                                                 {session_report(dep, "rolled-back", message), true, "proj-1"}}));
    EXPECT_EQ(session_status(dep), SessionStatus::rolled_back);
    EXPECT_EQ(context(), std::nullopt);
  }
}

}  // namespace
}  // namespace zorvik_agent::ota::self_update::bootstrap
