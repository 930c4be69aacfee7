// What the engine settles after a restart: the single-image update's progress
// record (reports, the commit timer, rollbacks through the firmware tools and
// the application-operation permit) and the interrupted steps of the running
// session (replay budget, the agent's own step, node ops and the registry).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "managed_config/permits.hpp"
#include "node/registry/registry.hpp"
#include "ota/engine/engine_session_fixture.hpp"
#include "ota/self_update/legacy_state.hpp"
#include "platform/linux/host_tools.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

using zorvik_agent::ota::store::SessionStatus;
using zorvik_agent::ota::store::StepStatus;

namespace fs = std::filesystem;
namespace install = zorvik_agent::ota::install;
namespace manifest = zorvik_agent::ota::manifest;
namespace store = zorvik_agent::ota::store;
using namespace std::chrono_literals;
using install::UpdateProgress;
using install::UpdateState;
using zorvik::Json;
using zorvik::testing::eventually;
using zorvik::testing::must;

const zorvik::SystemTime kStarted = must(zorvik::parse_rfc3339("2026-03-01T10:00:00Z"));

class EngineRecovery : public zorvik_agent::testing::EngineSessionTest {
 protected:
  // Replaces the fixture's engine by one built with `change` applied.
  template <class F>
  void rebuild_engine(F change) {
    engine_->stop();
    ASSERT_TRUE(engine_->wait_quiet(30s));
    auto d = deps();
    change(d);
    engine_ = zorvik_agent::ota::engine::OtaEngine::create(std::move(d));
  }

  void put_progress(UpdateState state, const std::string& kind, const std::string& local_path = "") {
    ASSERT_TRUE(storage_->put(install::kProgressBucket, install::kProgressKey,
                              UpdateProgress{state, kind, "2.0.0", local_path, kStarted}.to_json()));
  }
  std::optional<std::string> stored(std::string_view bucket, std::string_view key) const {
    return storage_->get(bucket, key);
  }
  UpdateState progress_state() const {
    return must(UpdateProgress::from_json(stored(install::kProgressBucket, install::kProgressKey).value())).state;
  }

  // The reports of a single-image update of `kind`, in enqueue order (all on
  // the success topic).
  std::vector<Json> legacy_reports(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& row : outbox_rows("legacy-" + kind)) {
      EXPECT_EQ(row.topic,
                zorvik_agent::ota::engine::OtaTopics::under(zorvik_agent::testing::kEngineRootTopic).success);
      EXPECT_FALSE(row.terminal);
      out.push_back(Json::parse(row.payload));
    }
    return out;
  }
  bool has_report(const std::string& kind, const std::string& status) {
    for (const auto& r : legacy_reports(kind))
      if (r["status"] == status) return true;
    return false;
  }

  // The one session "d1", running, with `m`'s steps in `status`.
  void running_session(const manifest::Manifest& m, StepStatus status = StepStatus::in_progress) {
    queue(m);
    edit_session(m.deployment_id, [](store::SessionRow& row) {
      row.status = SessionStatus::in_progress;
      row.started_at = "2026-03-01T10:00:00Z";
    });
    set_steps(m.deployment_id, status);
    for (auto c : must(store_->list_components(m.deployment_id))) {
      c.status = "running";
      ASSERT_TRUE(store_->upsert_component(c));
    }
  }
  // Puts every step of the deployment in `status` (attempt 2), past the
  // store's table of moves: the rows a process left when it ended.
  void set_steps(const std::string& deployment_id, StepStatus status) {
    auto stmt = must(db().prepare("UPDATE ota_session_steps SET status = ?1, attempt = 2 WHERE deployment_id = ?2"));
    ASSERT_TRUE(stmt.bind_all(std::string(db_text(status)), deployment_id));
    ASSERT_TRUE(stmt.run());
  }
  zorvik::sqlite::Database db() { return must(zorvik::sqlite::Database::open(store::default_state_db_path(root()))); }
  std::map<std::string, store::StepRow> steps(const std::string& deployment_id) {
    std::map<std::string, store::StepRow> out;
    for (auto& step : must(store_->list_steps(deployment_id))) out[step.step_id] = step;
    return out;
  }
  // The step reports of the deployment, by step id.
  std::map<std::string, Json> step_reports(const std::string& deployment_id) {
    std::map<std::string, Json> out;
    for (const auto& row : rows_of(deployment_id)) {
      auto j = Json::parse(row.payload);
      if (j.contains("step_id")) out[j["step_id"]] = j;
    }
    return out;
  }
};

// ---- the single-image update's progress record ---------------------------------

TEST_F(EngineRecovery, EachInterruptedStateIsReportedFailedAndLeftIdle) {
  struct Case {
    UpdateState state;
    std::string kind;
    std::string detail;
  };
  const Case cases[] = {
      {UpdateState::downloading, "fw-dl", "interrupted during downloading"},
      {UpdateState::verifying, "fw-verify", "interrupted during verifying"},
      {UpdateState::installing, "fw-install", "interrupted during install"},
  };
  for (const auto& c : cases) {
    const fs::path image = dir_.write("images/" + c.kind + ".img", "image bytes");
    put_progress(c.state, c.kind, image.string());

    ASSERT_TRUE(engine_->recover_from_interrupted_update());

    EXPECT_FALSE(fs::exists(image)) << c.kind;
    const auto reports = legacy_reports(c.kind);
    ASSERT_EQ(reports.size(), 1u) << c.kind;
    EXPECT_EQ(reports[0].dump(), Json({{"attempt", 1},
                                       {"component_id", c.kind},
                                       {"deployment_id", "legacy-" + c.kind},
                                       {"error", c.detail},
                                       {"kind", "plan"},
                                       {"status", "failed"},
                                       {"version", "2.0.0"}})
                                     .dump());
    const auto idle = must(UpdateProgress::from_json(stored(install::kProgressBucket, install::kProgressKey).value()));
    EXPECT_EQ(idle.state, UpdateState::idle) << c.kind;
    EXPECT_EQ(idle.kind, "");
    EXPECT_EQ(idle.version, "");
    EXPECT_EQ(idle.local_path, "");
  }

  // Idle, missing and unreadable records change nothing and report nothing.
  const std::string unreadable = R"({"state":"paused"})";
  ASSERT_TRUE(storage_->put(install::kProgressBucket, install::kProgressKey, unreadable));
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  EXPECT_EQ(stored(install::kProgressBucket, install::kProgressKey), unreadable);
  put_progress(UpdateState::idle, "fw-idle");
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  EXPECT_TRUE(legacy_reports("fw-idle").empty());
  EXPECT_EQ(outbox_rows(std::nullopt).size(), 3u);
}

TEST_F(EngineRecovery, ARollbackUnderWayIsDoneAgainUnlessARestartHoldsThePermits) {
  // The image to return to has no file: the re-install only moves the records.
  ASSERT_TRUE(storage_->put(install::kRollbackBucket, install::kRollbackKey, R"({"version":"1.9.0"})"));

  // A managed-configuration restart is under way: nothing happens yet.
  put_progress(UpdateState::rolling_back, "firmware");
  {
    auto restart = zorvik_core::managed_config::try_begin_config_restart();
    ASSERT_TRUE(restart);
    ASSERT_TRUE(engine_->recover_from_interrupted_update());
    EXPECT_TRUE(engine_->wait_quiet(30s));
  }
  EXPECT_EQ(progress_state(), UpdateState::rolling_back);
  EXPECT_TRUE(legacy_reports("firmware").empty());

  // The next start rolls back.
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  EXPECT_EQ(progress_state(), UpdateState::idle);
  ASSERT_TRUE(engine_->wait_quiet(30s));
  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rolled-back");
  EXPECT_EQ(reports[0]["version"], "1.9.0");
  EXPECT_FALSE(reports[0].contains("error"));
  const auto slots = must(install::SlotState::from_json(stored(install::kSlotsBucket, install::kSlotsKey).value()));
  EXPECT_EQ(slots.slot_a.version, "1.9.0");
  EXPECT_TRUE(zorvik_core::managed_config::active_operation_holders().empty()) << "the permit is released";
}

TEST_F(EngineRecovery, AFailedRollbackReportsItsErrorAndLeavesTheSlotsUnsaved) {
  put_progress(UpdateState::waiting_for_commit, "firmware");
  engine_->perform_rollback();

  EXPECT_EQ(progress_state(), UpdateState::idle);
  EXPECT_FALSE(stored(install::kSlotsBucket, install::kSlotsKey));
  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rollback-failed");
  EXPECT_EQ(reports[0]["error"], "no previous version available");
  EXPECT_EQ(reports[0]["version"], "5.0.8") << "the configured version";
}

TEST_F(EngineRecovery, AnABRollbackBootsTheOtherSlotThroughTheFirmwareTool) {
  namespace host_tools = zorvik_core::platform::host_tools;
  zorvik::testing::TempDir tool_state;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", tool_state.path().string());
  host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("switch-boot-slot").parent_path());
  const install::SlotState before{"a", {"5.0.8", "", true, true}, {"5.0.7", "", true, true}};
  ASSERT_TRUE(storage_->put(install::kSlotsBucket, install::kSlotsKey, before.to_json()));
  rebuild_engine([](auto& d) { d.config.ab_rollback = true; });

  engine_->perform_rollback();
  host_tools::set_stand_in_dir_for_test(std::nullopt);

  EXPECT_EQ(zorvik::read_file(tool_state / "boot-slot").value_or(""), "b\n");
  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rolled-back");
  EXPECT_EQ(reports[0]["version"], "5.0.7");
  const auto slots = must(install::SlotState::from_json(stored(install::kSlotsBucket, install::kSlotsKey).value()));
  EXPECT_EQ(slots.active_slot, "b");
  EXPECT_EQ(engine_->slot_state(), slots);
}

TEST_F(EngineRecovery, APendingCommitRollsBackWhenTheCommitTimeoutPasses) {
  ASSERT_TRUE(storage_->put(install::kRollbackBucket, install::kRollbackKey, R"({"version":"1.9.0"})"));
  rebuild_engine([](auto& d) { d.config.commit_timeout = 1s; });
  put_progress(UpdateState::waiting_for_commit, "firmware");

  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dump(), R"({"attempt":1,"component_id":"firmware","deployment_id":"legacy-firmware",)"
                               R"("kind":"plan","status":"waiting-for-commit","version":"2.0.0"})");

  ASSERT_TRUE(eventually([&] { return has_report("firmware", "rolled-back"); }));
  ASSERT_TRUE(engine_->wait_quiet(30s));
  reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["version"], "1.9.0");
  EXPECT_EQ(progress_state(), UpdateState::idle);
}

TEST_F(EngineRecovery, AStoppedCommitTimerRollsNothingBack) {
  ASSERT_TRUE(storage_->put(install::kRollbackBucket, install::kRollbackKey, R"({"version":"1.9.0"})"));
  put_progress(UpdateState::waiting_for_commit, "firmware");
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  // A second start replaces the timer; the first one ends.
  ASSERT_TRUE(engine_->recover_from_interrupted_update());

  engine_->stop_commit_timer();
  ASSERT_TRUE(engine_->wait_quiet(30s)) << "both timers ended";

  EXPECT_EQ(progress_state(), UpdateState::waiting_for_commit);
  for (const auto& r : legacy_reports("firmware")) EXPECT_EQ(r["status"], "waiting-for-commit");
}

// ---- the running session's interrupted steps -------------------------------------

TEST_F(EngineRecovery, AStepIsReplayedTwiceAndRefusedFromItsThirdInterrupt) {
  auto m = shell_manifest("d1", "rel-7");
  running_session(m, StepStatus::staged);

  for (int interrupt = 1; interrupt <= 2; ++interrupt) {
    ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
    EXPECT_EQ(steps("d1")["s1"].status, StepStatus::pending) << interrupt;
    for (const auto& c : must(store_->list_components("d1"))) EXPECT_EQ(c.status, "pending");
    EXPECT_TRUE(rows_of("d1").empty());
    set_steps("d1", StepStatus::in_progress);
  }

  zorvik::testing::LogFileCapture log;
  ASSERT_TRUE(engine_->recover_interrupted_plan_steps());

  const std::string message = "interrupted 3x without ever completing; replay budget exhausted";
  const auto step = steps("d1")["s1"];
  EXPECT_EQ(step.status, StepStatus::interrupted);
  EXPECT_EQ(step.error, message);
  EXPECT_EQ(session("d1").status, SessionStatus::in_progress);
  const auto rows = rows_of("d1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].terminal);
  EXPECT_EQ(rows[0].payload, R"({"attempt":2,"component_id":"c1","deployment_id":"d1","error":")" + message +
                                 R"(","kind":"plan","reason":"interrupted_not_replayable","request_id":"ota:d1:s1:2",)"
                                 R"("status":"failed","step_id":"s1","version":"rel-7"})");
  EXPECT_TRUE(log.has("ota: REFUSING to replay interrupted step: " + message)) << log.text();
  EXPECT_TRUE(log.has("interrupts=3")) << log.text();

  // The picker resumes the session; the refused step fails its component.
  ASSERT_TRUE(engine_->picker_tick());
  EXPECT_TRUE(eventually([&] { return session("d1").status == SessionStatus::failure; }));
}

TEST_F(EngineRecovery, TheAgentsOwnUpdateStepGoesBackToPendingUncounted) {
  auto m = shell_manifest("d-agent");
  auto& step = m.components[0].steps[0];
  step.primitive = "update_module";
  step.module = manifest::ModuleBlock{"vantrel-agent", 1, 1, true, std::nullopt};
  running_session(m);

  for (int restart = 0; restart < 3; ++restart) {
    ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
    EXPECT_EQ(steps("d-agent")["s1"].status, StepStatus::pending) << restart;
    set_steps("d-agent", StepStatus::in_progress);
  }
  EXPECT_TRUE(rows_of("d-agent").empty());
  EXPECT_EQ(must(store_->bump_step_interrupt("d-agent", "s1")), 1) << "never counted";

  // A session that is not running is left alone.
  ASSERT_TRUE(db().exec("UPDATE ota_sessions SET status = 'queued' WHERE deployment_id = 'd-agent'"));
  ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
  EXPECT_EQ(steps("d-agent")["s1"].status, StepStatus::in_progress);
}

TEST_F(EngineRecovery, ANodeStepIsReplayedOnlyWhenTheRegistryListsItsOpIdempotent) {
  auto m = shell_manifest("d-node");
  const auto node_step = m.components[0].steps[0];
  m.components[0].steps.clear();
  struct Case {
    std::string step_id;
    std::string domain;
    std::string op;
  };
  const Case cases[] = {
      {"idempotent", " ledger ", "sync"},  // trimmed
      {"not-idempotent", "ledger", "charge"}, {"op-missing", "ledger", "refund"},
      {"domain-missing", "ghost", "sync"},    {"caps-unreadable", "broken", "sync"},
  };
  for (const auto& c : cases) {
    auto s = node_step;
    s.step_id = c.step_id;
    s.primitive = "node_invoke";
    s.params = {};
    s.params.domain = c.domain;
    s.params.op = c.op;
    m.components[0].steps.push_back(s);
  }
  running_session(m);
  auto unknown = [](const std::string& domain, const std::string& op) {
    return "interrupted; node op " + domain + "/" + op + " is not declared idempotent, not replayed";
  };

  // No registry yet: nothing can be known, every step is refused and no
  // registry is made.
  const fs::path registry_path = root() / "data" / "registry.db";
  ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
  EXPECT_FALSE(fs::exists(registry_path));
  for (const auto& c : cases) {
    const auto step = steps("d-node")[c.step_id];
    EXPECT_EQ(step.status, StepStatus::interrupted) << c.step_id;
    EXPECT_EQ(step.error, unknown(c.step_id == "idempotent" ? "ledger" : c.domain, c.op)) << c.step_id;
  }
  EXPECT_EQ(step_reports("d-node").size(), std::size(cases));

  auto registry = must(node_registry::Registry::open(registry_path));
  node_registry::NodeRecord ledger;
  ledger.domain = "ledger";
  ledger.version = "1.0.0";
  ledger.path = "/opt/ledger.so";
  ledger.source = "test";
  ledger.capabilities_json =
      R"({"abi_version":1,"domain":"ledger","ops":[{"name":"sync","idempotent":true,"cadence_secs":null,)"
      R"("input_schema":null},{"name":"charge","idempotent":false,"cadence_secs":null,"input_schema":null}]})";
  ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(ledger, std::nullopt));
  auto broken = ledger;
  broken.domain = "broken";
  broken.capabilities_json = R"({"ops":"sync"})";
  ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(broken, std::nullopt));

  set_steps("d-node", StepStatus::in_progress);
  ASSERT_TRUE(engine_->recover_interrupted_plan_steps());
  const std::map<std::string, std::string> expected = {
      {"idempotent", ""},
      {"not-idempotent", "interrupted; node op ledger/charge is declared non-idempotent, not replayed"},
      {"op-missing", unknown("ledger", "refund")},
      {"domain-missing", unknown("ghost", "sync")},
      {"caps-unreadable", unknown("broken", "sync")},
  };
  for (const auto& [id, error] : expected) {
    const auto step = steps("d-node")[id];
    EXPECT_EQ(step.status, error.empty() ? StepStatus::pending : StepStatus::interrupted) << id;
    if (!error.empty()) {
      EXPECT_EQ(step.error, error) << id;
    }
  }
}

}  // namespace
