// The engine's requests and control handlers: the enumerate request and its
// sweep of sessions whose windows ran out, artefact-URL and log-upload grants,
// hold releases, cancels, and the closing of a cancelled session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/self_update/slot_store.hpp"
#include "platform/platform_host.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using zorvik::Json;
using zorvik::testing::LogFileCapture;
using zorvik::testing::must;
using zorvik_agent::ota::manifest::Manifest;
using zorvik_agent::ota::state::OutboxRow;
using zorvik_agent::ota::state::SessionRow;
using namespace std::chrono_literals;

// Far enough ahead that a picker tick leaves the session alone.
constexpr const char* kNeverDue = "2200-01-01T00:00:00Z";

class EngineRequests : public zorvik_agent::testing::EngineTest {
 protected:
  // A session for `m`, seeded as intake does, with its signed manifest stored.
  void seed(const Manifest& m, const std::string& manifest_bytes = {}) {
    ASSERT_TRUE(store_->put_manifest(m.deployment_id, manifest_bytes.empty() ? signed_manifest(m) : manifest_bytes));
    auto seeded = zorvik_agent::ota::executor::seed_session_from_manifest(
        *store_, m, store_->tenant_stamp(zorvik_agent::testing::kEngineDevice));
    ASSERT_TRUE(seeded) << seeded.error().render();
  }
  void seed(const std::string& deployment_id) { seed(shell_manifest(deployment_id)); }

  SessionRow session(const std::string& deployment_id) { return must(store_->get_session(deployment_id)).value(); }
  void change_session(const std::string& deployment_id, const std::function<void(SessionRow&)>& change) {
    SessionRow row = session(deployment_id);
    change(row);
    ASSERT_TRUE(store_->upsert_session(row));
  }

  // The store keeps a session's queue time once written; tests back-date it
  // through a connection of their own.
  void set_queued_at(const std::string& deployment_id, const std::string& queued_at) {
    auto db = must(zorvik::sqlite::Database::open(zorvik_agent::ota::state::default_state_db_path(root())));
    ASSERT_TRUE(db.exec("UPDATE ota_sessions SET queued_at = '" + queued_at + "' WHERE deployment_id = '" +
                        deployment_id + "'"));
    ASSERT_EQ(session(deployment_id).queued_at, queued_at);
  }

  std::vector<OutboxRow> outbox() { return must(store_->outbox()->outbox_drain_due(1000)); }

  // An armed agent self-update trial: the slot row with its context.
  void arm(const zorvik_agent::ota::self_update::SelfUpdateContext& context) {
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty(
        "a", "5.0.8", store_->tenant_stamp(zorvik_agent::testing::kEngineDevice)));
    ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context(context));
    ASSERT_TRUE(must(zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context()));
  }

  std::int64_t number(const std::string& sql) const {
    auto db = must(zorvik::sqlite::Database::open(zorvik_agent::ota::state::default_state_db_path(root())));
    auto stmt = must(db.prepare(sql));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  }

  static std::string cancelled_report(const std::string& deployment_id) {
    return R"({"attempt":1,"component_id":")" + deployment_id + R"(","deployment_id":")" + deployment_id +
           R"(","kind":"plan","status":"cancelled","version":"rel-1"})";
  }
};

// ---- enumerate ---------------------------------------------------------------

TEST_F(EngineRequests, EnumerateRequestCarriesLiveIdsAndStoredRevisionsInByteOrder) {
  engine_->publish_enumerate();
  ASSERT_EQ(request_bytes().size(), 1u);
  EXPECT_EQ(request_bytes()[0],
            R"({"active_deployment_ids":[],"features":["device_queue"],"kind":"enumerate","retention_rev":"",)"
            R"("windows_rev":""})");

  for (const char* id : {"d-live", "d-done", "d-held"}) seed(std::string(id));
  change_session("d-done", [](SessionRow& s) { s.status = SessionStatus::successful; });
  change_session("d-held", [](SessionRow& s) { s.status = SessionStatus::held; });
  ASSERT_TRUE(store_->replace_window_set({"w-7", "2026-01-01T00:00:00Z", {{"w", "UTC", {1}, "02:00", 60}}}));
  ASSERT_TRUE(store_->replace_retention_set({"r-3", "2026-01-01T00:00:00Z", 2}));

  engine_->publish_enumerate();
  ASSERT_EQ(request_bytes().size(), 2u);
  Json sent = Json::parse(request_bytes()[1]);
  std::set<std::string> live;
  for (const auto& id : sent.at("active_deployment_ids")) live.insert(id.get<std::string>());
  EXPECT_EQ(live, (std::set<std::string>{"d-live", "d-held"}));
  sent["active_deployment_ids"] = Json::array({"x"});  // the rest byte for byte
  EXPECT_EQ(sent.dump(),
            R"({"active_deployment_ids":["x"],"features":["device_queue"],"kind":"enumerate","retention_rev":"r-3",)"
            R"("windows_rev":"w-7"})");
  EXPECT_EQ(request_bytes()[1].find(' '), std::string::npos) << "compact form";
}

TEST_F(EngineRequests, EnumerateSweepFailsQueuedSessionsWhoseWindowsRanOut) {
  // Every day at midnight UTC for 30 minutes; a session queued three days ago
  // has missed at least two of them.
  ASSERT_TRUE(store_->replace_window_set(
      {"w-1", "2026-01-01T00:00:00Z", {{"nightly", "UTC", {0, 1, 2, 3, 4, 5, 6}, "00:00", 30}}}));
  const std::string three_days_ago = zorvik::rfc3339(zorvik::now() - std::chrono::hours(72));
  struct Case {
    const char* id;
    const char* policy;
    bool queued_long_ago;
    bool started;
    bool signed_by_platform;
    bool failed;
  };
  const Case cases[] = {
      {"d-only", "window_only", true, false, true, true},         {"d-next", "next_window", true, false, true, true},
      {"d-started", "window_only", true, true, true, false},      {"d-fresh", "window_only", false, false, true, false},
      {"d-unverified", "window_only", true, false, false, false},
  };
  auto stranger = must(zorvik::testing::TestSigner::generate());
  for (const auto& c : cases) {
    Manifest m = shell_manifest(c.id);
    m.window_policy = c.policy;
    m.missed_window_escalation = zorvik_agent::ota::manifest::MissedWindowEscalation{1, "fail"};
    seed(m, c.signed_by_platform ? signed_manifest(m) : sign(manifest_json(m), &stranger));
    if (c.queued_long_ago) set_queued_at(c.id, three_days_ago);
    change_session(c.id, [&](SessionRow& s) {
      s.scheduled_at = kNeverDue;
      if (c.started) s.started_at = three_days_ago;
    });
  }

  engine_->publish_enumerate();

  std::vector<std::string> reported;
  for (const auto& row : outbox()) {
    ASSERT_TRUE(row.deployment_id);
    reported.push_back(*row.deployment_id);
    EXPECT_TRUE(row.terminal);
    EXPECT_EQ(row.topic, engine_->topics().success);
    EXPECT_EQ(row.payload,
              R"({"attempt":1,"component_id":")" + *row.deployment_id + R"(","deployment_id":")" + *row.deployment_id +
                  R"(","error":"window_missed_exhausted","kind":"plan","reason":"window_missed_exhausted",)"
                  R"("status":"failed","version":"rel-1"})");
  }
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), (std::set<std::string>{"d-only", "d-next"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const SessionRow s = session(c.id);
    EXPECT_EQ(s.status, c.failed ? SessionStatus::failure : SessionStatus::queued);
    EXPECT_EQ(s.finished_at.has_value(), c.failed);
    if (c.failed && s.finished_at) {
      EXPECT_TRUE(zorvik::parse_rfc3339(*s.finished_at));
    }
  }
}

// ---- grants and releases ------------------------------------------------------

TEST_F(EngineRequests, UrlGrantsAreRecordedWithTheirExpiryWhenItReads) {
  struct Case {
    const char* name;
    const char* payload;
    bool usable;
  };
  const Case cases[] = {
      {"no expiry", R"({"deployment_id":"d1","artifact_id":"a1","url":"https://h/1"})", true},
      {"expiry ahead",
       R"({"deployment_id":"d1","artifact_id":"a2","url":"https://h/2","expires_at":"2200-01-01T00:00:00Z"})", true},
      {"expiry not a time", R"({"deployment_id":"d1","artifact_id":"a3","url":"https://h/3","expires_at":"soon"})",
       true},
      // Read after trimming, so the past expiry counts and the grant is dropped.
      {"expiry passed",
       R"({"deployment_id":"d1","artifact_id":"a4","url":"https://h/4","expires_at":" 2001-01-01T00:00:00Z "})", false},
      {"url missing", R"({"deployment_id":"d1","artifact_id":"a5"})", false},
      {"id not text", R"({"deployment_id":1,"artifact_id":"a6","url":"https://h/6"})", false},
      {"not JSON", R"({"deployment_id":"d1","artifact_id":"a7","url":)", false},
      {"log upload without diagnostics",
       R"({"kind":"log_upload_url","deployment_id":"d1","artifact_id":"a8","url":"https://h/8"})", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    engine_->handle_url_grant(cases[i].payload);
    const std::string artifact = fmt::format("a{}", i + 1);
    auto url = engine_->grants()->wait_for("d1", artifact, 0ms);
    EXPECT_EQ(url.has_value(), cases[i].usable);
    if (url) {
      EXPECT_EQ(*url, fmt::format("https://h/{}", i + 1));
    }
  }
}

TEST_F(EngineRequests, LogUploadGrantGoesToTheDiagnosticsService) {
  zorvik_agent::ota::diagnostics::DiagnosticsOptions o;
  o.base_dir = root();
  o.report_topic = engine_->topics().success;
  o.store = store_;
  o.platform = zorvik_core::platform::new_host_platform(root() / "config", root() / "data", root() / "tmp");
  o.device_id = "dev-1";
  auto diagnostics = std::make_shared<zorvik_agent::ota::diagnostics::DiagnosticsService>(std::move(o));
  rebuild_engine([&](auto& d) { d.diagnostics = diagnostics; });

  engine_->handle_url_grant(
      R"({"kind":"log_upload_url","deployment_id":"d1","step_id":"s1","attempt":2,"url":"https://h/put",)"
      R"("artifact_id":"a1","object_key":"logs/s1"})");

  auto grant = diagnostics->grants().latest("d1", "s1", 2);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->url, "https://h/put");
  EXPECT_EQ(grant->object_key, "logs/s1");
  EXPECT_EQ(engine_->grants()->stored(), 0u) << "not taken for an artefact grant";
}

TEST_F(EngineRequests, ReleaseNamesTheHoldByHoldBeforeHoldName) {
  seed("d1");
  for (const char* hold : {"h-a", "h-b"})
    ASSERT_TRUE(store_->upsert_hold_state(
        {"d1", "c1", hold, "s1", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt, false, std::nullopt}));
  auto released = [&](const char* hold) { return must(store_->get_hold_state("d1", hold)).value().released; };

  for (const char* ignored : {R"({"deployment_id":"d1","hold":7,"hold_name":"h-b"})", R"({"deployment_id":"d1"})",
                              R"({"hold":"h-a"})", R"({"deployment_id":"d1","hold":"h-a")"}) {
    engine_->handle_release_control(ignored);
    EXPECT_FALSE(released("h-a")) << ignored;
    EXPECT_FALSE(released("h-b")) << ignored;
  }

  engine_->handle_release_control(R"({"deployment_id":"d1","hold":"h-a","hold_name":"h-b"})");
  EXPECT_TRUE(released("h-a"));
  EXPECT_FALSE(released("h-b"));
  engine_->handle_release_control(R"({"deployment_id":"d1","hold_name":"h-b"})");
  EXPECT_TRUE(released("h-b"));
}

// ---- cancels ------------------------------------------------------------------

struct CancelCase {
  const char* name;
  const char* payload;
  const char* cancelled;  // the deployment cancelled, or none
  const char* log_line;
};

void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineCancelPayload : public EngineRequests, public ::testing::WithParamInterface<CancelCase> {};

// Two queued sessions: "d-old" is the active one (queued first), "d-new" the other.
TEST_P(EngineCancelPayload, NamesTheDeploymentToCancel) {
  const CancelCase& c = GetParam();
  for (const char* id : {"d-old", "d-new"}) seed(std::string(id));
  set_queued_at("d-old", "2026-01-01T00:00:00Z");
  set_queued_at("d-new", "2026-01-02T00:00:00Z");
  for (const char* id : {"d-old", "d-new"}) change_session(id, [](SessionRow& s) { s.scheduled_at = kNeverDue; });
  LogFileCapture log;

  engine_->handle_cancel_control(c.payload);

  EXPECT_TRUE(log.has(c.log_line)) << log.text();
  for (const char* id : {"d-old", "d-new"}) {
    SCOPED_TRACE(id);
    const bool hit = c.cancelled && std::string(c.cancelled) == id;
    const SessionRow s = session(id);
    EXPECT_EQ(s.status, hit ? SessionStatus::cancelled : SessionStatus::queued);
    EXPECT_EQ(s.cancel_requested, hit);
    EXPECT_EQ(s.finished_at.has_value(), hit);
  }
  const auto rows = outbox();
  if (!c.cancelled) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, cancelled_report(c.cancelled));
  EXPECT_EQ(rows[0].topic, engine_->topics().success);
  EXPECT_TRUE(rows[0].terminal);
  EXPECT_TRUE(log.has("ota session cancelled and reported deployment_id=" + std::string(c.cancelled)));
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, EngineCancelPayload,
    ::testing::Values(
        CancelCase{"StringWithBlanks", R"("  d-new\t ")", "d-new", "ota/control/cancel received deployment_id=d-new"},
        CancelCase{"DeploymentIdCamel", R"({"deploymentId":"d-new"})", "d-new",
                   "ota/control/cancel received deployment_id=d-new"},
        CancelCase{"Id", R"({"id":"d-new"})", "d-new", "ota/control/cancel received deployment_id=d-new"},
        CancelCase{"FirstPresentMemberWins", R"({"id":"d-old","deployment_id":"d-new"})", "d-new",
                   "ota/control/cancel received deployment_id=d-new"},
        CancelCase{"NoIdMeansTheActiveSession", "{}", "d-old", "ota/control/cancel received deployment_id=d-old"},
        CancelCase{"BlankStringMeansTheActiveSession", R"("   ")", "d-old",
                   "ota/control/cancel received deployment_id=d-old"},
        CancelCase{"NumericIdIsRefused", R"({"deployment_id":7,"deploymentId":"d-new"})", nullptr,
                   "ota/control/cancel dropped: deployment id is not text"},
        CancelCase{"NullIdIsRefused", R"({"deploymentId":null,"id":"d-new"})", nullptr,
                   "ota/control/cancel dropped: deployment id is not text"},
        CancelCase{"NotJson", "d-new", nullptr, "ota/control/cancel dropped: body is not JSON"},
        CancelCase{"UnknownDeployment", R"({"deployment_id":"d-gone"})", nullptr,
                   "ota cancel ignored: no local session deployment_id=d-gone"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EngineRequests, CancelWithoutIdAndWithoutActiveSessionIsDropped) {
  seed("d-done");
  change_session("d-done", [](SessionRow& s) { s.status = SessionStatus::successful; });
  LogFileCapture log;

  engine_->handle_cancel_control("{}");
  engine_->handle_cancel_control(R"({"deployment_id":"d-done"})");  // finished: nothing to do

  EXPECT_TRUE(log.has("ota/control/cancel dropped: no deployment_id and no active session")) << log.text();
  const SessionRow s = session("d-done");
  EXPECT_EQ(s.status, SessionStatus::successful);
  EXPECT_FALSE(s.cancel_requested);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(EngineRequests, CancelOfTheRunningSessionIsLeftToTheExecutor) {
  seed("d1");
  change_session("d1", [](SessionRow& s) { s.status = SessionStatus::in_progress; });
  engine_->running_flag().store(true);
  LogFileCapture log;

  engine_->handle_cancel_control(R"({"deployment_id":"d1"})");
  engine_->running_flag().store(false);

  EXPECT_TRUE(log.has("ota cancel requested; executor will stop deployment_id=d1")) << log.text();
  const SessionRow s = session("d1");
  EXPECT_TRUE(s.cancel_requested);
  EXPECT_EQ(s.status, SessionStatus::in_progress);
  EXPECT_TRUE(outbox().empty());

  // The run has stopped; the next tick closes the session instead of running it.
  ASSERT_TRUE(engine_->picker_tick());
  EXPECT_EQ(session("d1").status, SessionStatus::cancelled);
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, cancelled_report("d1"));
  EXPECT_TRUE(rows[0].terminal);
}

TEST_F(EngineRequests, FinalizeCancelsWhatIsUnfinishedAndReleasesThePins) {
  Manifest m = shell_manifest("d1");
  for (const char* id : {"s2", "s3", "s4"}) {
    m.components[0].steps.push_back(m.components[0].steps[0]);
    m.components[0].steps.back().step_id = id;
  }
  m.components.push_back(m.components[0]);
  m.components[1].component_id = "c2";
  for (auto& step : m.components[1].steps) step.step_id = "c2-" + step.step_id;
  seed(m);
  // Steps keep their stored outcomes; "rolled-back" is only a report's word,
  // which no writer of the store spells: the texts go in past it.
  const std::map<std::string, std::string> step_status = {
      {"s1", "successful"},     {"s2", "pending"},   {"s3", "in_progress"}, {"s4", "rollback_failed"},
      {"c2-s1", "rolled_back"}, {"c2-s2", "failed"}, {"c2-s3", "skipped"},  {"c2-s4", "rolled-back"}};
  {
    auto db = must(zorvik::sqlite::Database::open(zorvik_agent::ota::state::default_state_db_path(root())));
    for (const auto& [step_id, status] : step_status) {
      auto stmt = must(db.prepare("UPDATE ota_session_steps SET status = ?1 WHERE deployment_id = 'd1' AND step_id = ?2"));
      ASSERT_TRUE(stmt.bind_all(status, step_id));
      ASSERT_TRUE(stmt.run());
    }
  }
  auto components = must(store_->list_components("d1"));
  for (auto& c : components) {
    c.status = c.component_id == "c1" ? "in_progress" : "rolled_back";
    ASSERT_TRUE(store_->upsert_component(c));
  }
  ASSERT_TRUE(store_->pin_staged_digest_for_session("d1", std::string(64, 'a')));
  arm({"d-other", "c1", "s1", 1});

  engine_->finalize_cancelled_session("d1", "rel-9");

  std::map<std::string, std::string> after;
  for (const auto& step : must(store_->list_steps("d1"))) {
    after[step.step_id] = std::string(db_text(step.status));
    EXPECT_EQ(step.finished_at.has_value(), step.step_id == "s2" || step.step_id == "s3" || step.step_id == "c2-s4")
        << step.step_id;
  }
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"s1", "successful"},
                                                       {"s2", "cancelled"},
                                                       {"s3", "cancelled"},
                                                       {"s4", "rollback_failed"},
                                                       {"c2-s1", "rolled_back"},
                                                       {"c2-s2", "failed"},
                                                       {"c2-s3", "skipped"},
                                                       {"c2-s4", "cancelled"}}));
  for (const auto& c : must(store_->list_components("d1")))
    EXPECT_EQ(c.status, c.component_id == "c1" ? "cancelled" : "rolled_back") << c.component_id;
  EXPECT_EQ(session("d1").status, SessionStatus::cancelled);
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_staged_session_pins WHERE deployment_id = 'd1'"), 0);
  EXPECT_TRUE(must(zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context()))
      << "another deployment's trial stays armed";

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload, R"({"attempt":1,"component_id":"d1","deployment_id":"d1","kind":"plan",)"
                             R"("status":"cancelled","version":"rel-9"})");
  EXPECT_TRUE(rows[0].terminal);
}

TEST_F(EngineRequests, CancelOfAnArmedSelfUpdateIsDeferred) {
  seed("d1");
  arm({"d1", "c1", "s1", 1});
  LogFileCapture log;

  engine_->handle_cancel_control(R"("d1")");

  EXPECT_TRUE(
      log.has("ota cancel finalize deferred: self-update trial is armed (uncancellable after slot flip) "
              "deployment_id=d1"))
      << log.text();
  EXPECT_EQ(session("d1").status, SessionStatus::queued);
  EXPECT_TRUE(must(zorvik_agent::ota::self_update::slots_of(*store_).load_self_update_context()));
  EXPECT_TRUE(outbox().empty());
}

TEST_F(EngineRequests, SelfUpdateIsArmedByTheContextOrAPendingSlotWithTheAgentComponent) {
  Manifest agent = shell_manifest("d-agent");
  agent.components[0].name = "vantrel-agent";
  seed(agent);
  seed("d-tool");
  EXPECT_FALSE(engine_->self_update_armed_for("d-agent")) << "no slot row";

  arm({"d-tool", "c1", "s1", 1});
  EXPECT_TRUE(engine_->self_update_armed_for("d-tool"));
  EXPECT_FALSE(engine_->self_update_armed_for("d-agent")) << "context names another deployment, no pending slot";

  auto slots = must(zorvik_agent::ota::self_update::slots_of(*store_).load_agent_slots()).value();
  slots.pending_slot = "b";
  slots.pending_version = "5.1.0";
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).upsert_agent_slots(slots));
  EXPECT_TRUE(engine_->self_update_armed_for("d-agent"));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).clear_self_update_context());
  EXPECT_TRUE(engine_->self_update_armed_for("d-agent")) << "the pending slot alone";
  EXPECT_FALSE(engine_->self_update_armed_for("d-tool")) << "pending slot, but no agent component";
  EXPECT_FALSE(engine_->self_update_armed_for("d-missing"));
}

}  // namespace
