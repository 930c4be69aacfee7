// Plan intake on the plan control topic: signed manifests through
// verification, de-duplication and anti-downgrade into queued sessions, and
// the cloud's enumerate replies (trust versions, tenant, re-published
// results, manifest requests, deployments the cloud forgot).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "ota/engine/engine_fixture.hpp"
#include "ota/engine/plan_message.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/self_update/slot_store.hpp"
#include "support/codesign_fixture.hpp"
#include "support/log_file_capture.hpp"
#include "testing/results.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using zorvik::Json;
using zorvik::testing::must;
using zorvik_agent::ota::state::SessionRow;
using namespace std::chrono_literals;

class EngineIntake : public zorvik_agent::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Sessions are queued here but never run: the run returns at its admission.
    engine_->running_flag().store(true);
  }
  void TearDown() override {
    EXPECT_TRUE(engine_->wait_quiet(30s));
    engine_->running_flag().store(false);
    EngineTest::TearDown();
  }

  // As the plan subscription hands a message on: read once, then the intake.
  void deliver(const std::string& payload) {
    auto message = zorvik_agent::ota::engine::read_plan_message(payload);
    if (message) engine_->handle_control_plan(*message);
    ASSERT_TRUE(engine_->wait_quiet(30s));  // the pickers it started are done
  }
  void deliver(const Json& doc) { deliver(doc.dump()); }

  std::optional<SessionRow> session(const std::string& id) { return store_->get_session(id).value_or(std::nullopt); }

  void put_session(const std::string& id, SessionStatus status, const std::string& queued_at,
                   std::optional<std::string> started_at = std::nullopt,
                   std::optional<std::string> scheduled_at = std::nullopt, const std::string& hash = "h") {
    SessionRow row;
    row.deployment_id = id;
    row.release_id = "rel-" + id;
    row.manifest_hash = hash;
    row.status = status;
    row.device_id = "dev-1";
    row.queued_at = queued_at;
    row.started_at = std::move(started_at);
    row.scheduled_at = std::move(scheduled_at);
    ASSERT_TRUE(store_->upsert_session(row));
  }

  static std::string hash_of(const zorvik_agent::ota::manifest::Manifest& m) {
    return zorvik::hex_lower(must(zorvik_agent::ota::manifest::manifest_hash(m)));
  }

  std::vector<Json> requests_of(std::string_view kind) const {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }

  struct Queued {
    std::string topic;
    Json report;
    bool terminal = false;
  };
  // Every queued report in enqueue order (the outbox hands out only the head
  // of each deployment's queue).
  std::vector<Queued> queued() {
    std::vector<Queued> out;
    for (const auto& row : outbox_rows(std::nullopt))
      out.push_back({row.topic, Json::parse(row.payload), row.terminal});
    return out;
  }
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (auto& q : queued()) out.push_back(q.report);
    return out;
  }
  std::vector<std::string> report_lines() {
    std::vector<std::string> out;
    for (const auto& r : reports())
      out.push_back(r["deployment_id"].get<std::string>() + " " + r["status"].get<std::string>());
    return out;
  }

  static std::string queued_report(const std::string& id, const std::string& version) {
    return Json({{"attempt", 1},
                 {"component_id", id},
                 {"deployment_id", id},
                 {"kind", "plan"},
                 {"status", "queued"},
                 {"version", version}})
        .dump();
  }
};

// ---- manifests --------------------------------------------------------------

TEST_F(EngineIntake, SignedManifestQueuesOneSessionAndTheSameBytesAgainNothing) {
  const auto payload = signed_manifest(shell_manifest("d1"));
  deliver(payload);
  deliver(payload);

  auto row = session("d1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, SessionStatus::queued);
  EXPECT_EQ(row->release_id, "rel-1");
  EXPECT_EQ(row->manifest_hash, hash_of(shell_manifest("d1")));
  // Kept in state.db only: module storage is memory that a restart loses.
  EXPECT_EQ(store_->get_manifest("d1").value_or(std::nullopt), payload);
  EXPECT_FALSE(storage_->get("ota-manifest", "d1"));
  EXPECT_EQ(must(store_->last_accepted_manifest_issued_at()), "2026-01-01T00:00:00Z");

  const auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].report.dump(), queued_report("d1", "rel-1"));
  EXPECT_EQ(rows[0].topic, engine_->topics().success);
  EXPECT_FALSE(rows[0].terminal);

  // A schedule is kept on the session and named in the report.
  auto later = shell_manifest("d2", "rel-2", "2026-01-02T00:00:00Z");
  later.scheduled_at = "2999-01-01T00:00:00Z";
  deliver(signed_manifest(later));
  EXPECT_EQ(session("d2")->scheduled_at, "2999-01-01T00:00:00Z");
  EXPECT_EQ(reports().back()["scheduled_at"], "2999-01-01T00:00:00Z");
}

TEST_F(EngineIntake, UnknownOrganisationSignerIsRejected) {
  const auto stranger = must(zorvik::testing::TestSigner::generate());
  deliver(sign(manifest_json(shell_manifest("d1")), &stranger));
  // Without a readable deployment id there is nobody to reject to.
  auto anonymous = manifest_json(shell_manifest("d9"));
  anonymous["deployment_id"] = 9;
  deliver(sign(anonymous, &stranger));

  EXPECT_FALSE(session("d1"));
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dump(), Json({{"attempt", 1},
                                     {"component_id", "d1"},
                                     {"deployment_id", "d1"},
                                     {"error", "manifest signature verification failed"},
                                     {"kind", "plan"},
                                     {"reason", "signature_verify_failed"},
                                     {"status", "rejected"},
                                     {"version", ""}})
                                   .dump());
  EXPECT_FALSE(queued()[0].terminal);
}

TEST_F(EngineIntake, UnsupportedManifestVersionIsRejectedWithThatReason) {
  auto doc = manifest_json(shell_manifest("d1"));
  doc["manifest_version"] = 99;
  deliver(sign(doc));
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["reason"], "unsupported_manifest_version");
  EXPECT_FALSE(reports[0].contains("error_code"));
  EXPECT_TRUE(reports[0]["error"].get<std::string>().starts_with("unsupported_manifest_version: "));
}

TEST_F(EngineIntake, UnknownCertificateChainIsRejectedWithTheVerdict) {
  const auto maker = must(zorvik_agent::testing::MakerPki::create("Maker"));
  const auto other = must(zorvik_agent::testing::MakerPki::create("Other Maker"));
  ASSERT_TRUE(store_->trust()->set_codesign_anchors(maker.anchors()));

  deliver(must(zorvik_agent::testing::sign_manifest(manifest_json(shell_manifest("d1")), other.release)));

  EXPECT_FALSE(session("d1"));
  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto code = reports[0]["error_code"].get<std::string>();
  EXPECT_EQ(code, "UNTRUSTED_SIGNER");
  EXPECT_EQ(reports[0]["reason"], code);
  EXPECT_EQ(reports[0]["status"], "rejected");
  EXPECT_TRUE(reports[0]["error"].get<std::string>().starts_with(code + ": "));
}

// The reason follows the refusal's code: only a manifest_version the agent
// cannot read is "unsupported_manifest_version", whatever the message names.
TEST_F(EngineIntake, VerificationFailuresAreRejectedByWhatFailed) {
  const auto stranger = must(zorvik::testing::TestSigner::generate());
  auto changed = [](const std::string& id, auto change) {
    auto doc = manifest_json(shell_manifest(id));
    change(doc);
    return doc;
  };
  struct Case {
    std::string id;
    std::string payload;
    std::string reason;
    std::string error;  // the report's `error` begins with it
  };
  const std::vector<Case> cases = {
      {"d-stranger", sign(manifest_json(shell_manifest("d-stranger")), &stranger), "signature_verify_failed",
       "manifest signature verification failed"},
      {"d-unsigned", manifest_json(shell_manifest("d-unsigned")).dump(), "signature_verify_failed",
       "manifest signature is required"},
      {"d-version", sign(changed("d-version", [](Json& d) { d["manifest_version"] = 2; })),
       "unsupported_manifest_version",
       "unsupported_manifest_version: manifest carries manifest_version 2 but this agent supports up to 1"},
      {"d-shape", sign(changed("d-shape", [](Json& d) { d.erase("release_id"); })), "signature_verify_failed",
       "parse manifest JSON"},
      {"d-dest",
       sign(changed("d-dest",
                    [](Json& d) {
                      auto& step = d["components"][0]["steps"][0];
                      step["step_id"] = "unsupported_manifest_version";
                      step["place_file"] = {{"dest_path", "/opt/tool"}};
                    })),
       "signature_verify_failed", "unsupported_place_file_dest_path: step unsupported_manifest_version carries"},
      // Signed over the last value of a member named twice in a component:
      // malformed, not a signature failure.
      {"d-repeated",
       [&] {
         std::string text = sign(manifest_json(shell_manifest("d-repeated")));
         const std::string once = R"("component_id":"c1")";
         text.replace(text.find(once), once.size(), once + "," + once);
         return text;
       }(),
       "malformed_manifest", "parse manifest JSON"},
  };
  for (const auto& c : cases) deliver(c.payload);

  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = reports[i];
    EXPECT_EQ(r["deployment_id"], c.id);
    EXPECT_EQ(r["status"], "rejected") << c.id;
    EXPECT_EQ(r["reason"], c.reason) << c.id;
    EXPECT_EQ(r["version"], "") << c.id;
    EXPECT_FALSE(r.contains("error_code")) << c.id;
    // The outermost message only, without the causes beneath it.
    const auto error = r["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error)) << c.id << ": " << error;
    EXPECT_EQ(error.find(": signature verification failed"), std::string::npos) << c.id << ": " << error;
    EXPECT_FALSE(session(c.id)) << c.id;
  }
}

TEST_F(EngineIntake, IssuedAtThatIsNotATimeIsRefusedUnlessForTheActiveDeployment) {
  deliver(signed_manifest(shell_manifest("d1")));
  ASSERT_EQ(session("d1")->status, SessionStatus::queued);

  // d1 is the active deployment: its re-delivery passes and refreshes the release.
  deliver(signed_manifest(shell_manifest("d1", "rel-2", "soon")));
  EXPECT_EQ(session("d1")->release_id, "rel-2");

  // Any other deployment is refused, and judged again when it comes back unchanged.
  const auto refused = signed_manifest(shell_manifest("d2", "rel-1", "soon"));
  deliver(refused);
  deliver(refused);
  EXPECT_FALSE(session("d2"));

  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].dump(), queued_report("d1", "rel-2"));
  const auto rejected = Json({{"attempt", 1},
                              {"component_id", "d2"},
                              {"deployment_id", "d2"},
                              {"error", "manifest issued_at rejected by anti-downgrade gate"},
                              {"kind", "plan"},
                              {"reason", "release_downgrade"},
                              {"status", "rejected"},
                              {"version", "rel-1"}})
                            .dump();
  EXPECT_EQ(reports[2].dump(), rejected);
  EXPECT_EQ(reports[3].dump(), rejected);
}

TEST_F(EngineIntake, OlderReleaseIsRefusedEveryTimeItComesBack) {
  deliver(signed_manifest(shell_manifest("d1", "rel-1", "2026-02-01T00:00:00Z")));
  const auto older = signed_manifest(shell_manifest("d2", "rel-0", "2026-01-31T23:59:59Z"));
  deliver(older);
  deliver(older);
  deliver(signed_manifest(shell_manifest("d3", "rel-3", "2026-02-01T00:00:00Z")));  // equal: accepted

  EXPECT_FALSE(session("d2"));
  EXPECT_EQ(session("d3")->status, SessionStatus::queued);
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"d1 queued", "d2 rejected", "d2 rejected", "d3 queued"}));
}

TEST_F(EngineIntake, RedeliveryOfAClosedDeploymentReplacesItOnlyForANewManifest) {
  const auto m = shell_manifest("d1");
  put_session("d1", SessionStatus::failure, "2026-01-01T00:00:00.000000000Z", std::nullopt, std::nullopt, hash_of(m));

  deliver(signed_manifest(m));
  EXPECT_EQ(session("d1")->status, SessionStatus::failure);

  deliver(signed_manifest(shell_manifest("d1", "rel-2", "2026-01-02T00:00:00Z")));
  auto row = session("d1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, SessionStatus::queued);
  EXPECT_EQ(row->release_id, "rel-2");

  const auto reports = this->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].dump(), queued_report("d1", "rel-1"));
  EXPECT_EQ(reports[1].dump(), queued_report("d1", "rel-2"));
}

TEST_F(EngineIntake, ManifestWaitsSilentlyForANewerTrustSet) {
  ASSERT_TRUE(store_->trust()->set_remote_trust_version(2));
  deliver(signed_manifest(shell_manifest("d1")));
  EXPECT_FALSE(session("d1"));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(requests(), (std::vector<Json>{Json({{"kind", "trust_sync"}})}));
}

TEST_F(EngineIntake, BodiesThatAreNotPlansAreDropped) {
  zorvik::testing::LogFileCapture log;
  deliver(std::string("{not json"));
  EXPECT_TRUE(log.has("ota/control/plan body is not JSON"));
  deliver(std::string("[1, 2]"));
  deliver(Json({{"kind", "other"}, {"deployment_id", "d1"}}));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(session("d1"));
}

class EngineIntakeWithoutTrust : public EngineIntake {
 protected:
  void SetUp() override {
    seed_platform_trust_ = false;
    EngineIntake::SetUp();
  }
};

TEST_F(EngineIntakeWithoutTrust, ManifestIsDroppedWithoutAReport) {
  deliver(signed_manifest(shell_manifest("d1")));
  EXPECT_FALSE(session("d1"));
  EXPECT_TRUE(reports().empty());
}

// ---- enumerate replies --------------------------------------------------------

TEST_F(EngineIntake, EnumerateStoresTenantAndTrustVersionsAndAsksForWhatIsNewer) {
  deliver(Json({{"kind", "enumerate"},
                {"tenant", {{"project_id", "p1"}, {"fleet_id", 7}}},
                {"trust_version", 1},
                {"trust_list_version", 3}}));
  const auto stamp = store_->tenant_stamp("dev-1");
  EXPECT_EQ(stamp.project_id, "p1");
  EXPECT_EQ(stamp.fleet_id, std::nullopt);
  EXPECT_EQ(must(store_->trust()->remote_trust_version()), 1);
  EXPECT_EQ(must(store_->trust()->remote_trust_list_version()), 3);
  EXPECT_TRUE(requests_of("trust_sync").empty());  // equal to ours
  EXPECT_EQ(requests_of("trust_list_sync").size(), 1u);

  // Numbers that are not whole signed 64-bit values count as absent.
  deliver(Json({{"kind", "enumerate"}, {"trust_version", 2.5}, {"trust_list_version", 18446744073709551615ull}}));
  EXPECT_EQ(must(store_->trust()->remote_trust_version()), 1);
  EXPECT_EQ(requests_of("trust_list_sync").size(), 1u);

  deliver(Json({{"kind", "enumerate"}, {"trust_version", 2}, {"trust_list_version", 3}}));
  EXPECT_EQ(must(store_->trust()->remote_trust_version()), 2);
  EXPECT_EQ(requests_of("trust_sync").size(), 1u);
  EXPECT_EQ(requests_of("trust_list_sync").size(), 2u);  // for every reply carrying it

  // A tenant member that is not an object clears both.
  deliver(Json({{"kind", "enumerate"}, {"tenant", nullptr}}));
  EXPECT_EQ(store_->tenant_stamp("dev-1").project_id, std::nullopt);
}

TEST_F(EngineIntake, EnumerateRepublishesClosedResultsOnceAndRequestsMissingManifests) {
  put_session("ok", SessionStatus::successful, "2026-01-01T00:00:01.000000000Z");
  put_session("f", SessionStatus::failure, "2026-01-01T00:00:02.000000000Z");
  put_session("rb", SessionStatus::rolled_back, "2026-01-01T00:00:03.000000000Z");
  put_session("c", SessionStatus::cancelled, "2026-01-01T00:00:04.000000000Z");
  put_session("done", SessionStatus::successful, "2026-01-01T00:00:05.000000000Z");
  ASSERT_TRUE(store_->put_manifest("stored", "{}"));
  ASSERT_TRUE(store_->put_manifest("db-only", "{\"db\":1}"));

  const Json reply = {{"kind", "enumerate"},
                      {"deployments",
                       {{{"deployment_id", "ok"}, {"status", "in-progress"}},
                        {{"deployment_id", "f"}, {"status", "pending"}},
                        {{"deployment_id", "rb"}, {"status", "retry"}},
                        {{"deployment_id", "c"}, {"status", "in-progress"}},
                        {{"deployment_id", "done"}, {"status", "successful"}},
                        {{"deployment_id", 5}, {"status", "pending"}},
                        {{"deployment_id", "new"}, {"status", "pending"}},
                        {{"deployment_id", "odd"}, {"status", "paused"}},
                        {{"deployment_id", "stored"}, {"status", "pending"}},
                        {{"deployment_id", "db-only"}, {"status", "retry"}}}}};
  deliver(reply);
  deliver(reply);

  EXPECT_EQ(report_lines(), (std::vector<std::string>{"ok installed", "f failed", "rb rolled-back", "c cancelled"}));
  EXPECT_EQ(reports()[0].dump(), Json({{"attempt", 1},
                                       {"component_id", "ok"},
                                       {"deployment_id", "ok"},
                                       {"kind", "plan"},
                                       {"status", "installed"},
                                       {"version", "rel-ok"}})
                                     .dump());
  for (const auto& row : queued()) EXPECT_TRUE(row.terminal);

  // Asked again on every reply while no manifest is stored.
  const Json want_new = {{"deployment_id", "new"}, {"kind", "manifest"}};
  const Json want_odd = {{"deployment_id", "odd"}, {"kind", "manifest"}};
  EXPECT_EQ(requests_of("manifest"), (std::vector<Json>{want_new, want_odd, want_new, want_odd}));
}

TEST_F(EngineIntake, DeploymentMissingFromTwoRepliesInARowIsFinalisedUnlessItMustStay) {
  zorvik::testing::LogFileCapture log;
  const std::string started = "2026-01-01T00:10:00Z";
  // The running session is the active one: the earliest queued live session.
  put_session("run", SessionStatus::in_progress, "2026-01-01T00:00:00.000000000Z", started);
  put_session("armed", SessionStatus::in_progress, "2026-01-01T00:00:01.000000000Z", started);
  put_session("fresh", SessionStatus::queued, "2026-01-01T00:00:02.000000000Z");
  put_session("gone", SessionStatus::in_progress, "2026-01-01T00:00:03.000000000Z", started);
  put_session("sched", SessionStatus::queued, "2026-01-01T00:00:04.000000000Z", std::nullopt, "2999-01-01T00:00:00Z");
  put_session("back", SessionStatus::awaiting_window, "2026-01-01T00:00:05.000000000Z", started);
  put_session("stop", SessionStatus::queued, "2026-01-01T00:00:06.000000000Z");
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty(
      "a", "5.0.8", store_->tenant_stamp("dev-1")));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context({"armed", "c1", "s1", 1}));

  auto reply = [](std::vector<Json> entries) {
    return Json({{"kind", "enumerate"}, {"deployments", std::move(entries)}});
  };
  const Json back = {{"deployment_id", "back"}, {"status", "in-progress"}};
  const Json stop = {{"deployment_id", "stop"}, {"status", "cancelled"}};
  const Json listed_stop = {{"deployment_id", "stop"}, {"status", "pending"}};

  deliver(reply({listed_stop}));
  EXPECT_TRUE(report_lines().empty());  // one miss is not enough

  deliver(reply({back, stop}));  // listed again: back's count starts over
  EXPECT_EQ(report_lines(), (std::vector<std::string>{"gone cancelled", "sched cancelled"}));
  EXPECT_EQ(session("gone")->status, SessionStatus::cancelled);
  EXPECT_EQ(session("sched")->status, SessionStatus::cancelled);
  // A cancel while a session runs is left to the executor and the picker.
  EXPECT_TRUE(session("stop")->cancel_requested);
  EXPECT_EQ(session("stop")->status, SessionStatus::queued);

  deliver(reply({stop}));
  EXPECT_EQ(session("back")->status, SessionStatus::awaiting_window);
  deliver(reply({stop}));
  EXPECT_EQ(session("back")->status, SessionStatus::cancelled);

  EXPECT_EQ(report_lines(), (std::vector<std::string>{"gone cancelled", "sched cancelled", "back cancelled"}));
  for (const auto& id : {"run", "armed", "fresh"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(session(id)->status, SessionStatus::cancelled);
  }
  EXPECT_FALSE(log.has("ota cancel finalize deferred"));  // the armed one was never taken for a zombie
}

TEST_F(EngineIntake, EnumerateWithoutADeploymentListStillAppliesItsBlocks) {
  put_session("active", SessionStatus::queued, "2026-01-01T00:00:00.000000000Z");
  put_session("live", SessionStatus::in_progress, "2026-01-01T00:00:01.000000000Z", "2026-01-01T00:00:01Z");
  const Json retention = {{"retention_rev", "r1"}, {"keep_per_provides", 2}, {"computed_at", "2026-01-01T00:00:00Z"}};
  for (int i = 0; i < 3; ++i) deliver(Json({{"kind", "enumerate"}, {"deployments", "none"}, {"retention", retention}}));
  const auto meta = must(store_->load_retention_meta());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->retention_rev, "r1");
  EXPECT_EQ(meta->keep_per_provides, 2);
  // Never counted as missing: the reply listed nothing.
  EXPECT_EQ(session("live")->status, SessionStatus::in_progress);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(EngineIntake, EnumerateReleasesTheHoldsItNames) {
  put_session("d1", SessionStatus::held, "2026-01-01T00:00:00.000000000Z");
  zorvik_agent::ota::state::HoldStateRow hold;
  hold.deployment_id = "d1";
  hold.component_id = "c1";
  hold.hold_name = "approval";
  hold.step_id = "s1";
  hold.started_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(store_->upsert_hold_state(hold));

  deliver(Json({{"kind", "enumerate"},
                {"deployments",
                 {{{"deployment_id", "d1"}, {"status", "pending"}, {"released_holds", {"other", 3, "approval"}}}}}}));
  auto after = must(store_->get_hold_state("d1", "approval"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->released);
}

}  // namespace
