// The gates in front of verification and of a session run: trust freshness,
// release anti-downgrade, the code-signing session gate and the closing of a
// session that code-signing refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ota/engine/engine_fixture.hpp"
#include "ota/self_update/slot_store.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

using zorvik::Json;
using zorvik_agent::ota::state::SessionRow;
using zorvik_agent::trust::codesign::Code;
using zorvik_agent::trust::codesign::CodesignError;
using zorvik_agent::trust::codesign::state::CodesignState;

class EngineGates : public zorvik_agent::testing::EngineTest {
 protected:
  void put_session(const std::string& id, SessionStatus status, const std::string& release = "rel-1") {
    SessionRow row;
    row.deployment_id = id;
    row.release_id = release;
    row.manifest_hash = "h-" + id;
    row.status = status;
    row.device_id = "dev-1";
    row.queued_at = "2026-01-01T00:00:00.000000000Z";
    ASSERT_TRUE(store_->upsert_session(row));
  }
  std::optional<SessionStatus> status_of(const std::string& id) {
    auto row = store_->get_session(id);
    return row && *row ? std::optional((*row)->status) : std::nullopt;
  }
  std::optional<std::string> last_accepted() {
    return store_->last_accepted_manifest_issued_at().value_or(std::nullopt);
  }
  bool release_gate(const std::string& id, const std::string& issued_at, bool exempt_active) {
    return engine_->gate_release_freshness(shell_manifest(id, "rel-1", issued_at), exempt_active);
  }
};

TEST_F(EngineGates, TrustFreshnessHoldsBackAndAsksForANewerTrustSet) {
  // The cloud's version equals ours: verification proceeds, nothing asked.
  ASSERT_TRUE(store_->trust()->set_remote_trust_version(1));
  EXPECT_TRUE(engine_->gate_trust_freshness_before_verify(std::string("d1")));
  EXPECT_TRUE(requests().empty());

  ASSERT_TRUE(store_->trust()->set_remote_trust_version(2));
  EXPECT_FALSE(engine_->gate_trust_freshness_before_verify(std::string("d1")));
  EXPECT_FALSE(engine_->gate_trust_freshness_before_verify(std::nullopt));
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[0], Json({{"kind", "trust_sync"}}));

  // A session already running is never held back.
  put_session("d1", SessionStatus::in_progress);
  EXPECT_TRUE(engine_->gate_trust_freshness_before_verify(std::string("d1")));
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(EngineGates, ReleaseAntiDowngradeForOtherDeployments) {
  zorvik::testing::LogFileCapture log;
  // Nothing stored yet: accepted and stored untrimmed.
  EXPECT_TRUE(release_gate("d1", " 2026-03-01T00:00:00Z ", true));
  EXPECT_EQ(last_accepted(), " 2026-03-01T00:00:00Z ");
  // An equal time is accepted, a later one moves the mark.
  EXPECT_TRUE(release_gate("d2", "2026-03-01T00:00:00Z", true));
  EXPECT_TRUE(release_gate("d3", "2026-03-01T01:00:00+01:00", true));  // the same instant
  EXPECT_TRUE(release_gate("d4", "2026-03-02T00:00:00Z", true));
  EXPECT_EQ(last_accepted(), "2026-03-02T00:00:00Z");

  EXPECT_FALSE(release_gate("d5", "2026-03-01T23:59:59Z", true));
  EXPECT_TRUE(log.has("rejecting manifest: issued_at is older than the last accepted release (anti-downgrade)"));
  EXPECT_FALSE(release_gate("d6", "yesterday", true));
  EXPECT_TRUE(log.has("rejecting manifest: issued_at does not parse as RFC3339 (release anti-downgrade fails closed)"));
  EXPECT_EQ(last_accepted(), "2026-03-02T00:00:00Z");

  // A stored mark that does not parse is replaced.
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("garbage"));
  EXPECT_TRUE(release_gate("d7", "2020-01-01T00:00:00Z", true));
  EXPECT_EQ(last_accepted(), "2020-01-01T00:00:00Z");
}

TEST_F(EngineGates, ReleaseAntiDowngradeSparesOnlyTheActiveDeploymentAtIntake) {
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2026-03-02T00:00:00Z"));
  put_session("active", SessionStatus::in_progress);

  struct Case {
    const char* id;
    const char* issued_at;
    bool exempt_active;
    bool accepted;
    const char* mark_after;
  } cases[] = {
      {"active", "2026-03-01T00:00:00Z", true, true, "2026-03-02T00:00:00Z"},    // older: accepted, not stored
      {"active", "not a time", true, true, "2026-03-02T00:00:00Z"},              // unparsable: accepted, not stored
      {"active", "2026-03-01T00:00:00Z", false, false, "2026-03-02T00:00:00Z"},  // the run gets no exemption
      {"other", "not a time", true, false, "2026-03-02T00:00:00Z"},
      {"active", "2026-03-03T00:00:00Z", true, true, "2026-03-03T00:00:00Z"},  // newer: stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.issued_at);
    EXPECT_EQ(release_gate(c.id, c.issued_at, c.exempt_active), c.accepted);
    EXPECT_EQ(last_accepted(), c.mark_after);
  }
}

TEST_F(EngineGates, CodesignGateWaitsForAFresherListThenFailsTheSession) {
  put_session("d1", SessionStatus::queued, "rel-9");
  // Without code-signing trust the gate passes.
  EXPECT_TRUE(engine_->codesign_session_gate("d1", 5, nullptr));

  auto state = std::make_shared<CodesignState>();
  state->trust_list.emplace();
  state->trust_list->trust_list_version = 4;
  state->trust_list->expires_at = "2999-01-01T00:00:00Z";

  // Below the required version: the first wait asks for the list, the next does not.
  EXPECT_FALSE(engine_->codesign_session_gate("d1", 5, state));
  EXPECT_FALSE(engine_->codesign_session_gate("d1", 5, state));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0], Json({{"kind", "trust_list_sync"}}));
  EXPECT_EQ(status_of("d1"), SessionStatus::queued);
  EXPECT_TRUE(outbox_reports().empty());

  // A fresh enough list lets it run.
  EXPECT_TRUE(engine_->codesign_session_gate("d1", 4, state));
  EXPECT_TRUE(engine_->codesign_session_gate("d1", std::nullopt, state));

  // With no staleness allowed the wait is a verdict at once.
  zorvik::testing::ScopedEnv env;
  env.set("OTA_TRUST_LIST_STALE_SECS", "0");
  EXPECT_FALSE(engine_->codesign_session_gate("d1", 5, state));
  EXPECT_EQ(status_of("d1"), SessionStatus::failure);
  const auto reports = outbox_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].dump(), Json({{"attempt", 1},
                                     {"component_id", "d1"},
                                     {"deployment_id", "d1"},
                                     {"error", "TRUST_LIST_STALE: effective trust list is below v5"},
                                     {"error_code", "TRUST_LIST_STALE"},
                                     {"kind", "plan"},
                                     {"status", "failed"},
                                     {"version", "rel-9"}})
                                   .dump());
  const auto rows = store_->outbox()->outbox_drain_due(10);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_TRUE((*rows)[0].terminal);
}

TEST_F(EngineGates, FailCodesignSessionClosesOnlyALiveUnarmedSession) {
  EXPECT_FALSE(engine_->fail_codesign_session("missing", Code::SignerRevoked, "x"));

  put_session("done", SessionStatus::successful);
  EXPECT_TRUE(engine_->fail_codesign_session("done", Code::SignerRevoked, "x"));
  EXPECT_EQ(status_of("done"), SessionStatus::successful);

  put_session("armed", SessionStatus::in_progress);
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).seed_agent_slots_if_empty(
      "a", "5.0.8", store_->tenant_stamp("dev-1")));
  ASSERT_TRUE(zorvik_agent::ota::self_update::slots_of(*store_).arm_self_update_context({"armed", "c1", "s1", 1}));
  EXPECT_FALSE(engine_->fail_codesign_session("armed", Code::SignerRevoked, "x"));
  EXPECT_EQ(status_of("armed"), SessionStatus::in_progress);
  EXPECT_TRUE(outbox_reports().empty());

  put_session("live", SessionStatus::awaiting_window, "rel-2");
  EXPECT_TRUE(engine_->fail_codesign_session("live", Code::SignerRevoked, "SIGNER_REVOKED: leaf revoked"));
  auto row = store_->get_session("live");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, SessionStatus::failure);
  ASSERT_TRUE((*row)->finished_at);
  EXPECT_TRUE(zorvik::parse_rfc3339(*(*row)->finished_at));
  const auto reports = outbox_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "failed");
  EXPECT_EQ(reports[0]["error"], "SIGNER_REVOKED: leaf revoked");
  EXPECT_EQ(reports[0]["error_code"], "SIGNER_REVOKED");
  EXPECT_EQ(reports[0]["version"], "rel-2");
}

TEST_F(EngineGates, ManifestRecheckFailsOnlyForAVerdictWithTheOutermostMessage) {
  put_session("d1", SessionStatus::queued);
  EXPECT_FALSE(engine_->fail_codesign_manifest_recheck("d1", zorvik::Error("disk full").context("read manifest")));
  EXPECT_EQ(status_of("d1"), SessionStatus::queued);

  const auto verdict = CodesignError{Code::SignerExpired, std::nullopt, "leaf expired"}.to_error();
  EXPECT_TRUE(engine_->fail_codesign_manifest_recheck("d1", verdict.context("verify stored manifest")));
  EXPECT_EQ(status_of("d1"), SessionStatus::failure);
  const auto reports = outbox_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["error"], "verify stored manifest");
  EXPECT_EQ(reports[0]["error_code"], "SIGNER_EXPIRED");
}

}  // namespace
