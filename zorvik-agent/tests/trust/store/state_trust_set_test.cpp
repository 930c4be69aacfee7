#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;
using zorvik_core::enrollment::OtaTrustKeyWire;
using zorvik_core::enrollment::OtaTrustSetWire;

namespace {

using zorvik_agent::ota::state::SessionStatus;
using zorvik_agent::ota::state::StepStatus;

OtaTrustKeyWire key(const std::string& fp, const std::string& pem = "PEM-A") {
  OtaTrustKeyWire k;
  k.key_id = "k-" + fp;
  k.fingerprint = fp;
  k.algorithm = "ecdsa-p256";
  k.pem = pem;
  return k;
}

OtaTrustSetWire set_of(std::int32_t version, std::vector<OtaTrustKeyWire> keys) {
  OtaTrustSetWire s;
  s.trust_version = version;
  s.keys = std::move(keys);
  return s;
}

class TrustSetStore : public StateStoreTest {
 protected:
  void SetUp() override {
    StateStoreTest::SetUp();
    if (HasFatalFailure()) return;
    checks_.verify_policy_ratchet = [this](auto, auto&, auto&, auto&) -> zorvik::Status {
      ++ratchet_calls_;
      return {};
    };
    checks_.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
  }
  std::string apply_error(const OtaTrustSetWire& s) {
    auto r = store_->trust()->apply_trust_set_authenticated(s, false, checks_);
    return r ? "" : r.error().render();
  }
  zorvik_agent::trust::signing::TrustSetChecks checks_;
  int ratchet_calls_ = 0;
};

}  // namespace

TEST_F(TrustSetStore, FreshStoreLoadsDefaults) {
  auto s = *store_->trust()->load_trust_set();
  EXPECT_EQ(s.trust_version, 0);
  EXPECT_EQ(s.org_id, std::nullopt);
  EXPECT_EQ(s.policy, zorvik_agent::trust::signing::TrustPolicy{});
  EXPECT_TRUE(s.keys.empty());
  EXPECT_EQ(s.codesign, nullptr);
}

TEST_F(TrustSetStore, SeedThenSameSetIsANoOpAndChangesAreRefused) {
  ASSERT_TRUE(store_->trust()->seed_trust_set_if_empty(set_of(3, {key("AB")}), std::string(" org-1 "), checks_));
  auto s = *store_->trust()->load_trust_set();
  EXPECT_EQ(s.trust_version, 3);
  EXPECT_EQ(s.org_id, "org-1");
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_TRUE(s.keys[0].active);
  EXPECT_EQ(s.keys[0].role, "platform");

  // Seeding again and re-applying the same set (fingerprint case aside) write nothing.
  ASSERT_TRUE(store_->trust()->seed_trust_set_if_empty(set_of(3, {key("AB", "X")}), std::nullopt, checks_));
  auto same = set_of(3, {key("ab")});
  same.keys[0].key_id = "other";
  same.keys[0].continuity_sig = "sig";
  EXPECT_FALSE(*store_->trust()->apply_trust_set_authenticated(same, false, checks_));

  EXPECT_EQ(apply_error(set_of(3, {key("AB", "PEM-B")})),
            "trust_version replay rejected: local 3 equals desired with differing state");
  EXPECT_EQ(apply_error(set_of(2, {key("AB")})), "trust_version regression: local 3 > desired 2");
}

TEST_F(TrustSetStore, ApplyValidatesBeforeWriting) {
  EXPECT_EQ(apply_error(set_of(0, {key("a")})), "trust_version must be >= 1");
  EXPECT_EQ(apply_error(set_of(1, {})), "trust set requires at least one key");
  auto rsa = key("a");
  rsa.algorithm = "rsa";
  EXPECT_EQ(apply_error(set_of(1, {rsa})), "unsupported trust key algorithm: rsa");
  EXPECT_EQ(apply_error(set_of(1, {key("a", "  ")})), "trust key missing pem or fingerprint");
  EXPECT_EQ(apply_error(set_of(1, {key("a")})), "org_id required for trust-set apply");
  EXPECT_EQ(ratchet_calls_, 0);
  EXPECT_EQ(store_->trust()->load_trust_set()->trust_version, 0);
}

TEST_F(TrustSetStore, NewerSetDeactivatesDroppedKeysAndKeepsOrg) {
  ASSERT_TRUE(store_->trust()->set_trust_org_id("org-1"));
  ASSERT_TRUE(store_->trust()->apply_trust_set_authenticated(set_of(1, {key("A1"), key("B2")}), false, checks_));
  auto retired = key("a1");
  retired.status = "retired";
  auto next = set_of(2, {retired, key("C3")});
  next.policy = zorvik_core::enrollment::OtaSigningPolicyWire{2, {"platform", "org"}, {}, {}, {}};
  ASSERT_TRUE(*store_->trust()->apply_trust_set_authenticated(next, false, checks_));
  EXPECT_EQ(ratchet_calls_, 2);
  auto s = *store_->trust()->load_trust_set();
  EXPECT_EQ(s.trust_version, 2);
  EXPECT_EQ(s.policy.required_roles, (std::vector<std::string>{"platform", "org"}));
  std::map<std::string, bool> active;
  for (const auto& k : s.keys) active[k.fingerprint] = k.active;
  EXPECT_EQ(active, (std::map<std::string, bool>{{"A1", false}, {"B2", false}, {"C3", true}, {"a1", false}}));

  // A failing check leaves everything as it was.
  checks_.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status {
    return zorvik::fail("continuity_sig required for new key of role platform");
  };
  EXPECT_EQ(apply_error(set_of(3, {key("D4")})), "continuity_sig required for new key of role platform");
  EXPECT_EQ(store_->trust()->load_trust_set()->trust_version, 2);

  ASSERT_TRUE(store_->trust()->set_trust_org_id("   "));
  ASSERT_TRUE(store_->trust()->set_trust_org_id("org-2"));
  EXPECT_EQ(store_->trust()->load_trust_set()->org_id, "org-2");
}

TEST_F(TrustSetStore, RemoteVersionDecidesTrustSync) {
  EXPECT_FALSE(*store_->must_sync_trust_before_verify(std::nullopt));
  ASSERT_TRUE(store_->trust()->set_trust_org_id("org"));
  ASSERT_TRUE(store_->trust()->apply_trust_set_authenticated(set_of(4, {key("a")}), false, checks_));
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

TEST_F(TrustSetStore, LastAcceptedIssueTimeIsStoredAsGiven) {
  EXPECT_EQ(*store_->last_accepted_manifest_issued_at(), std::nullopt);
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2026-02-01T00:00:00Z"));
  ASSERT_TRUE(store_->set_last_accepted_manifest_issued_at("2025-01-01T00:00:00+01:00"));
  EXPECT_EQ(*store_->last_accepted_manifest_issued_at(), "2025-01-01T00:00:00+01:00");
}
