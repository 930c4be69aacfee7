// The release gate's records in OTA's store: whether the trust set must be
// synced before a manifest is verified, and the issue time of the last
// accepted manifest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "support/trust_store_fixture.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;
using zorvik_agent::testing::trust_key;
using zorvik_agent::testing::trust_set_of;

namespace {

class ReleaseGateRecords : public StateStoreTest {
 protected:
  void SetUp() override {
    StateStoreTest::SetUp();
    if (HasFatalFailure()) return;
    checks_.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
    checks_.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
  }
  zorvik_agent::trust::signing::TrustSetChecks checks_;
};

}  // namespace

TEST_F(ReleaseGateRecords, RemoteVersionDecidesTrustSync) {
  EXPECT_FALSE(*store_->must_sync_trust_before_verify(std::nullopt));
  ASSERT_TRUE(store_->trust()->set_trust_org_id("org"));
  ASSERT_TRUE(store_->trust()->apply_trust_set_authenticated(trust_set_of(4, {trust_key("a")}), false, checks_));
  ASSERT_TRUE(store_->trust()->set_remote_trust_version(5));
  EXPECT_EQ(*store_->trust()->remote_trust_version(), 5);
  EXPECT_TRUE(*store_->must_sync_trust_before_verify(std::nullopt));
  EXPECT_TRUE(*store_->must_sync_trust_before_verify(std::string("unknown")));

  SessionSeed seed{"dep", "rel", {{"c1", "n", 0, {{"s1", "install", 0, "k"}}}}};
  ASSERT_TRUE(store_->seed_session(seed, "h", {"dev", std::nullopt, std::nullopt}, "2026-01-01T00:00:00Z"));
  EXPECT_TRUE(*store_->must_sync_trust_before_verify(std::string("dep")));
  auto comps = *store_->list_components("dep");
  comps[0].status = "awaiting_confirm";
  ASSERT_TRUE(store_->upsert_component(comps[0]));
  EXPECT_FALSE(*store_->must_sync_trust_before_verify(std::string("dep")));
  auto session = **store_->get_session("dep");
  session.status = SessionStatus::in_progress;
  ASSERT_TRUE(store_->upsert_session(session));
  EXPECT_FALSE(*store_->must_sync_trust_before_verify(std::string("dep")));
}

TEST_F(ReleaseGateRecords, LastAcceptedIssueTimeIsStoredAsGiven) {
  EXPECT_EQ(*store_->last_accepted_manifest_issued_at(), std::nullopt);
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2026-02-01T00:00:00Z"));
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2025-01-01T00:00:00+01:00"));
  EXPECT_EQ(*store_->last_accepted_manifest_issued_at(), "2025-01-01T00:00:00+01:00");
}
