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
#include "ota/self_update/legacy_store.hpp"
#include "platform/linux/host_tools.hpp"
#include "support/legacy_update_table.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

namespace fs = std::filesystem;
namespace install = zorvik_agent::ota::self_update::install;
namespace manifest = zorvik_agent::ota::manifest;
namespace store = zorvik_agent::ota::state;
using namespace std::chrono_literals;
using install::LegacyRecord;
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

  // The agent going down and up again over the same state.db; module
  // storage, kept in memory, does not survive it.
  template <class F>
  void restart(F change) {
    engine_->stop();
    ASSERT_TRUE(engine_->wait_quiet(30s));
    engine_.reset();
    store_ = must(store::OtaStateStore::open(store::default_state_db_path(root())));
    storage_ = std::make_shared<zorvik_core::runtime::MemoryStorage>();
    auto d = deps();
    change(d);
    engine_ = zorvik_agent::ota::engine::OtaEngine::create(std::move(d));
  }

  // The single-image update's records in the engine's state.db.
  install::LegacyUpdateStore records() const { return install::legacy_records_of(*store_); }
  void put_progress(UpdateState state, const std::string& kind, const std::string& local_path = "") {
    ASSERT_TRUE(records().save_progress(UpdateProgress{state, kind, "2.0.0", local_path, kStarted}));
  }
  std::optional<std::string> stored(LegacyRecord record) const { return must(records().load(record)); }
  UpdateState progress_state() const { return must(records().load_progress()).value().state; }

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
    const auto idle = must(records().load_progress()).value();
    EXPECT_EQ(idle.state, UpdateState::idle) << c.kind;
    EXPECT_EQ(idle.kind, "");
    EXPECT_EQ(idle.version, "");
    EXPECT_EQ(idle.local_path, "");
  }

  // Idle, missing and unreadable records change nothing and report nothing.
  const std::string unreadable = R"({"state":"paused"})";
  ASSERT_TRUE(records().save(LegacyRecord::progress, unreadable));
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  EXPECT_EQ(stored(LegacyRecord::progress), unreadable);
  put_progress(UpdateState::idle, "fw-idle");
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  EXPECT_TRUE(legacy_reports("fw-idle").empty());
  EXPECT_EQ(outbox_rows(std::nullopt).size(), 3u);
}

TEST_F(EngineRecovery, ARollbackUnderWayIsDoneAgainUnlessARestartHoldsThePermits) {
  // The image to return to has no file: the re-install only moves the records.
  ASSERT_TRUE(records().save(LegacyRecord::previous_image, R"({"version":"1.9.0"})"));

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
  ASSERT_TRUE(engine_->wait_quiet(30s));
  EXPECT_EQ(progress_state(), UpdateState::idle);
  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rolled-back");
  EXPECT_EQ(reports[0]["version"], "1.9.0");
  EXPECT_FALSE(reports[0].contains("error"));
  const auto slots = must(records().load_slot_state()).value();
  EXPECT_EQ(slots.slot_a.version, "1.9.0");
  EXPECT_TRUE(zorvik_core::managed_config::active_operation_holders().empty()) << "the permit is released";
}

TEST_F(EngineRecovery, AFailedRollbackReportsItsErrorAndLeavesTheSlotsUnsaved) {
  put_progress(UpdateState::waiting_for_commit, "firmware");
  engine_->perform_rollback();

  EXPECT_EQ(progress_state(), UpdateState::idle);
  EXPECT_FALSE(stored(LegacyRecord::slot_state));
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
  ASSERT_TRUE(records().save_slot_state(before));
  rebuild_engine([](auto& d) { d.config.ab_rollback = true; });

  engine_->perform_rollback();
  host_tools::set_stand_in_dir_for_test(std::nullopt);

  EXPECT_EQ(zorvik::read_file(tool_state / "boot-slot").value_or(""), "b\n");
  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rolled-back");
  EXPECT_EQ(reports[0]["version"], "5.0.7");
  const auto slots = must(records().load_slot_state()).value();
  EXPECT_EQ(slots.active_slot, "b");
  EXPECT_EQ(engine_->slot_state(), slots);
}

TEST_F(EngineRecovery, APendingCommitRollsBackWhenTheCommitTimeoutPasses) {
  ASSERT_TRUE(records().save(LegacyRecord::previous_image, R"({"version":"1.9.0"})"));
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
  ASSERT_TRUE(records().save(LegacyRecord::previous_image, R"({"version":"1.9.0"})"));
  put_progress(UpdateState::waiting_for_commit, "firmware");
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  // A second start replaces the timer; the first one ends.
  ASSERT_TRUE(engine_->recover_from_interrupted_update());

  engine_->stop_commit_timer();
  ASSERT_TRUE(engine_->wait_quiet(30s)) << "both timers ended";

  EXPECT_EQ(progress_state(), UpdateState::waiting_for_commit);
  for (const auto& r : legacy_reports("firmware")) EXPECT_EQ(r["status"], "waiting-for-commit");
}

// A restart as the agent sees it: the engine and its state.db handle go, the
// file is opened again and module storage starts empty; the records the
// previous process left are read from the file alone, and what recovery did
// is on the file for the next opening.
TEST_F(EngineRecovery, EachInterruptedStateIsSettledFromStateDbAfterAReopen) {
  namespace host_tools = zorvik_core::platform::host_tools;
  zorvik::testing::TempDir tool_state;
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_STANDIN_STATE_DIR", tool_state.path().string());
  host_tools::set_stand_in_dir_for_test(zorvik::testing::bin_path("switch-boot-slot").parent_path());
  const fs::path previous = dir_.write("images/1.9.0.img", "firmware 1.9.0");
  const install::SlotState stored_slots{"a", {"2.0.0", "/img/2.0.0", true, false}, {"1.8.0", "", true, true}};
  const install::SlotState reinstalled{"a", {"1.9.0", previous.string(), true, false}, stored_slots.slot_b};
  const install::SlotState switched{"b", stored_slots.slot_a, stored_slots.slot_b};

  struct Case {
    UpdateState state;
    bool ab;
    std::vector<std::string> statuses;  // the reports, in order
    std::string version;                // of the last report
    install::SlotState slots_after;
  };
  const Case cases[] = {
      {UpdateState::downloading, false, {"failed"}, "2.0.0", stored_slots},
      {UpdateState::verifying, false, {"failed"}, "2.0.0", stored_slots},
      {UpdateState::installing, false, {"failed"}, "2.0.0", stored_slots},
      // The commit timer runs again from the start and then rolls back.
      {UpdateState::waiting_for_commit, false, {"waiting-for-commit", "rolled-back"}, "1.9.0", reinstalled},
      {UpdateState::rolling_back, false, {"rolled-back"}, "1.9.0", reinstalled},
      // The other slot's version is known only from the stored slot state.
      {UpdateState::rolling_back, true, {"rolled-back"}, "1.8.0", switched},
      {UpdateState::idle, false, {}, "", stored_slots},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(install::update_state_name(c.state)) + (c.ab ? " (A/B)" : "");
    fs::remove_all(tool_state / "firmware");
    fs::remove(tool_state / "boot-slot");
    const fs::path staged = dir_.write("staging/2.0.0.img", "firmware 2.0.0");
    ASSERT_TRUE(records().save_slot_state(stored_slots));
    ASSERT_TRUE(
        records().save(LegacyRecord::previous_image, Json({{"version", "1.9.0"}, {"path", previous.string()}}).dump()));
    ASSERT_TRUE(records().save_progress(UpdateProgress{c.state, "firmware", "2.0.0", staged.string(), kStarted}));
    const auto before = legacy_reports("firmware").size();

    restart([&](auto& d) {
      d.config.ab_rollback = c.ab;
      d.config.commit_timeout = 1s;
    });
    ASSERT_TRUE(engine_->recover_from_interrupted_update()) << label;
    ASSERT_TRUE(eventually([&] { return legacy_reports("firmware").size() >= before + c.statuses.size(); })) << label;
    ASSERT_TRUE(engine_->wait_quiet(30s)) << label;

    const auto reports = legacy_reports("firmware");
    std::vector<std::string> statuses;
    for (auto r = reports.begin() + static_cast<std::ptrdiff_t>(before); r != reports.end(); ++r)
      statuses.push_back((*r)["status"]);
    EXPECT_EQ(statuses, c.statuses) << label;
    if (!c.statuses.empty()) {
      EXPECT_EQ(reports.back()["version"], c.version) << label;
    }
    const bool failed = c.statuses == std::vector<std::string>{"failed"};
    EXPECT_EQ(fs::exists(staged), !failed) << label << ": only an interrupted transfer or install drops its image";
    EXPECT_EQ(zorvik::read_file(tool_state / "firmware/image").value_or(""),
              c.slots_after == reinstalled ? "firmware 1.9.0" : "")
        << label;
    EXPECT_EQ(zorvik::read_file(tool_state / "boot-slot").value_or(""), c.ab ? "b\n" : "") << label;

    restart([](auto&) {});
    EXPECT_EQ(progress_state(), UpdateState::idle) << label;
    EXPECT_EQ(must(records().load_slot_state()), c.slots_after) << label;
    EXPECT_EQ(engine_->slot_state(), c.slots_after) << label;
  }
  host_tools::set_stand_in_dir_for_test(std::nullopt);
}

// The records as the build that kept them in state.db itself left them (a
// table, user_version 35): the reopen moves them out, and the engine reads
// its slots and settles the rollback under way from where they are now.
TEST_F(EngineRecovery, RecordsLeftInStateDbAreSettledAfterTheReopenMovesThemOut) {
  const install::SlotState slots{"a", {"2.0.0", "/img/2.0.0", true, false}, {"1.8.0", "", true, true}};
  const UpdateProgress rolling_back{UpdateState::rolling_back, "firmware", "2.0.0", "", kStarted};
  zorvik_agent::testing::write_legacy_update_table(store::default_state_db_path(root()),
                                                   {rolling_back.to_json(), slots.to_json(), R"({"version":"1.9.0"})"});

  restart([](auto&) {});
  EXPECT_EQ(engine_->slot_state(), slots);
  ASSERT_TRUE(engine_->recover_from_interrupted_update());
  ASSERT_TRUE(engine_->wait_quiet(30s));

  const auto reports = legacy_reports("firmware");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "rolled-back");
  EXPECT_EQ(reports[0]["version"], "1.9.0");
  EXPECT_EQ(progress_state(), UpdateState::idle);
  EXPECT_EQ(must(records().load_slot_state()).value().slot_a.version, "1.9.0");
  auto db = this->db();
  EXPECT_EQ(must(db.user_version()), 34);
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

  auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path));
  zorvik_agent::node::registry::NodeRecord ledger;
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
