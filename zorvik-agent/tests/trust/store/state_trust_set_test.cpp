#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/trust_store_fixture.hpp"

using zorvik_agent::testing::trust_key;
using zorvik_agent::testing::trust_set_of;
using zorvik_core::enrollment::OtaTrustSetWire;

namespace {

class TrustSetStore : public zorvik_agent::testing::TrustStoreTest {
 protected:
  void SetUp() override {
    checks_.verify_policy_ratchet = [this](auto, auto&, auto&, auto&) -> zorvik::Status {
      ++ratchet_calls_;
      return {};
    };
    checks_.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
  }
  std::string apply_error(const OtaTrustSetWire& s) {
    auto r = trust_->apply_trust_set_authenticated(s, false, checks_);
    return r ? "" : r.error().render();
  }
  zorvik_agent::trust::signing::TrustSetChecks checks_;
  int ratchet_calls_ = 0;
};

}  // namespace

TEST_F(TrustSetStore, FreshStoreLoadsDefaults) {
  auto s = *trust_->load_trust_set();
  EXPECT_EQ(s.trust_version, 0);
  EXPECT_EQ(s.org_id, std::nullopt);
  EXPECT_EQ(s.policy, zorvik_agent::trust::signing::TrustPolicy{});
  EXPECT_TRUE(s.keys.empty());
  EXPECT_EQ(s.codesign, nullptr);
}

TEST_F(TrustSetStore, SeedThenSameSetIsANoOpAndChangesAreRefused) {
  ASSERT_TRUE(trust_->seed_trust_set_if_empty(trust_set_of(3, {trust_key("AB")}), std::string(" org-1 "), checks_));
  auto s = *trust_->load_trust_set();
  EXPECT_EQ(s.trust_version, 3);
  EXPECT_EQ(s.org_id, "org-1");
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_TRUE(s.keys[0].active);
  EXPECT_EQ(s.keys[0].role, "platform");

  // Seeding again and re-applying the same set (fingerprint case aside) write nothing.
  ASSERT_TRUE(trust_->seed_trust_set_if_empty(trust_set_of(3, {trust_key("AB", "X")}), std::nullopt, checks_));
  auto same = trust_set_of(3, {trust_key("ab")});
  same.keys[0].key_id = "other";
  same.keys[0].continuity_sig = "sig";
  EXPECT_FALSE(*trust_->apply_trust_set_authenticated(same, false, checks_));

  EXPECT_EQ(apply_error(trust_set_of(3, {trust_key("AB", "PEM-B")})),
            "trust_version replay rejected: local 3 equals desired with differing state");
  EXPECT_EQ(apply_error(trust_set_of(2, {trust_key("AB")})), "trust_version regression: local 3 > desired 2");
}

TEST_F(TrustSetStore, ApplyValidatesBeforeWriting) {
  EXPECT_EQ(apply_error(trust_set_of(0, {trust_key("a")})), "trust_version must be >= 1");
  EXPECT_EQ(apply_error(trust_set_of(1, {})), "trust set requires at least one key");
  auto rsa = trust_key("a");
  rsa.algorithm = "rsa";
  EXPECT_EQ(apply_error(trust_set_of(1, {rsa})), "unsupported trust key algorithm: rsa");
  EXPECT_EQ(apply_error(trust_set_of(1, {trust_key("a", "  ")})), "trust key missing pem or fingerprint");
  EXPECT_EQ(apply_error(trust_set_of(1, {trust_key("a")})), "org_id required for trust-set apply");
  EXPECT_EQ(ratchet_calls_, 0);
  EXPECT_EQ(trust_->load_trust_set()->trust_version, 0);
}

TEST_F(TrustSetStore, NewerSetDeactivatesDroppedKeysAndKeepsOrg) {
  ASSERT_TRUE(trust_->set_trust_org_id("org-1"));
  ASSERT_TRUE(
      trust_->apply_trust_set_authenticated(trust_set_of(1, {trust_key("A1"), trust_key("B2")}), false, checks_));
  auto retired = trust_key("a1");
  retired.status = "retired";
  auto next = trust_set_of(2, {retired, trust_key("C3")});
  next.policy = zorvik_core::enrollment::OtaSigningPolicyWire{2, {"platform", "org"}, {}, {}, {}};
  ASSERT_TRUE(*trust_->apply_trust_set_authenticated(next, false, checks_));
  EXPECT_EQ(ratchet_calls_, 2);
  auto s = *trust_->load_trust_set();
  EXPECT_EQ(s.trust_version, 2);
  EXPECT_EQ(s.policy.required_roles, (std::vector<std::string>{"platform", "org"}));
  std::map<std::string, bool> active;
  for (const auto& k : s.keys) active[k.fingerprint] = k.active;
  EXPECT_EQ(active, (std::map<std::string, bool>{{"A1", false}, {"B2", false}, {"C3", true}, {"a1", false}}));

  // A failing check leaves everything as it was.
  checks_.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status {
    return zorvik::fail("continuity_sig required for new key of role platform");
  };
  EXPECT_EQ(apply_error(trust_set_of(3, {trust_key("D4")})), "continuity_sig required for new key of role platform");
  EXPECT_EQ(trust_->load_trust_set()->trust_version, 2);

  ASSERT_TRUE(trust_->set_trust_org_id("   "));
  ASSERT_TRUE(trust_->set_trust_org_id("org-2"));
  EXPECT_EQ(trust_->load_trust_set()->org_id, "org-2");
}
