// Trust-set rotation over key pairs made in the test: the cloud's side signs
// sets, key admissions and policy loosenings over digests it builds itself,
// and the agent's checks give the verdict; the store runs the same checks on a
// real state.db.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/signing/rotation.hpp"

namespace {

using namespace zorvik_agent::trust::signing;
using zorvik::testing::TestSigner;
using zorvik_core::enrollment::OtaSigningPolicyWire;
using zorvik_core::enrollment::OtaTrustKeyWire;
using zorvik_core::enrollment::OtaTrustSetWire;

constexpr std::string_view kOrg = "org-7";

using zorvik::testing::must;

std::string outcome(const zorvik::Status& r) {
  return r ? std::string() : r.error().render();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const zorvik::SystemTime kNow = must(zorvik::parse_rfc3339("2026-06-01T12:00:00Z"));
constexpr std::string_view kPast = "2026-06-01T11:59:59Z";
constexpr std::string_view kFuture = "2026-06-01T12:00:01Z";

// The cloud's digests, written out here rather than taken from the agent.
std::string sha256(std::string_view s) {
  return TestSigner::digest(s);
}
std::string key_add_digest(std::string_view org, std::string_view role, std::string_view fp) {
  return sha256(std::string("vantrel-ota:key-add:v1:") + std::string(org) + ":" + std::string(role) + ":" +
                std::string(fp));
}

// The canonical form as the JSON library writes a sorted compact object.
std::string library_canonical(const OtaTrustSetWire& s) {
  zorvik::Json keys = zorvik::Json::array();
  auto sorted = s.keys;
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.fingerprint < b.fingerprint; });
  for (const auto& k : sorted) {
    zorvik::Json o = {{"algorithm", k.algorithm}, {"fingerprint", k.fingerprint},
                      {"key_id", k.key_id},       {"pem", k.pem},
                      {"role", k.role},           {"status", k.status}};
    if (k.continuity_sig) o["continuity_sig"] = *k.continuity_sig;
    if (k.expires_at) o["expires_at"] = *k.expires_at;
    keys.push_back(o);
  }
  zorvik::Json doc = {{"keys", keys}, {"trust_version", s.trust_version}};
  if (s.policy) {
    zorvik::Json p = {{"required_roles", s.policy->required_roles}, {"version", s.policy->version}};
    if (s.policy->loosen_role) p["loosen_role"] = *s.policy->loosen_role;
    if (s.policy->loosen_key_id) p["loosen_key_id"] = *s.policy->loosen_key_id;
    if (s.policy->loosen_signature) p["loosen_signature"] = *s.policy->loosen_signature;
    doc["policy"] = p;
  }
  return doc.dump();
}

OtaSigningPolicyWire policy_wire(std::int32_t version, std::vector<std::string> roles) {
  OtaSigningPolicyWire p;
  p.version = version;
  p.required_roles = std::move(roles);
  return p;
}

OtaTrustKeyWire wire_key(const TestSigner& s, std::string role = "platform", std::string status = "active") {
  OtaTrustKeyWire k;
  k.key_id = "key-" + s.fingerprint().substr(0, 8);
  k.fingerprint = s.fingerprint();
  k.algorithm = "ecdsa-p256";
  k.pem = s.public_key_pem();
  k.role = std::move(role);
  k.status = std::move(status);
  return k;
}

TrustKey held_key(const TestSigner& s, std::string role = "platform", bool active = true,
                  std::optional<std::string> expires_at = std::nullopt) {
  auto w = wire_key(s);
  return {.key_id = w.key_id,
          .fingerprint = w.fingerprint,
          .algorithm = w.algorithm,
          .pem = w.pem,
          .role = std::move(role),
          .continuity_sig = std::nullopt,
          .expires_at = std::move(expires_at),
          .active = active};
}

class Rotation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto** s : {&p1_, &p2_, &p3_, &r1_, &r2_, &r3_}) *s = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    for (auto* s : {p1_, p2_, p3_, r1_, r2_, r3_}) delete s;
  }
  // Platform keys p1..p3, release keys r1..r3.
  static const TestSigner& p1() { return *p1_; }
  static const TestSigner& p2() { return *p2_; }
  static const TestSigner& p3() { return *p3_; }
  static const TestSigner& r1() { return *r1_; }
  static const TestSigner& r2() { return *r2_; }
  static const TestSigner& r3() { return *r3_; }

  // `set` signed as the cloud signs a rotation for `org`.
  static OtaTrustSetWire signed_set(OtaTrustSetWire set, const TestSigner& by, std::string_view org = kOrg) {
    auto text = "vantrel-ota:trust-rotation:v1:" + std::string(org) + ":" + std::to_string(set.trust_version) +
                library_canonical(set);
    set.set_signature = must(by.sign_digest_hex(sha256(text)));
    set.signer_fingerprint = by.fingerprint();
    return set;
  }
  static std::string continuity(const TestSigner& by, std::string_view role, const TestSigner& admitted,
                                std::string_view org = kOrg) {
    return must(by.sign_digest_hex(key_add_digest(org, role, admitted.fingerprint())));
  }

 private:
  static inline TestSigner *p1_, *p2_, *p3_, *r1_, *r2_, *r3_;
};

TEST_F(Rotation, CanonicalBytesCoverTheSignedViewOnly) {
  auto read = [](std::string_view text) { return must(zorvik_core::enrollment::trust_set_from_json(text)); };
  auto bytes = [](const OtaTrustSetWire& s) { return must(trust_set_canonical_bytes(s)); };

  // Read defaults are written out; a set without policy has only keys and trust_version.
  auto bare = read(R"({"trust_version":2,"keys":[{"pem":"P","key_id":"k","fingerprint":"aa","algorithm":"ecdsa-p256"}],
                       "set_signature":"00","signer_fingerprint":"aa","signer_chain":["x"]})");
  EXPECT_EQ(bytes(bare),
            R"({"keys":[{"algorithm":"ecdsa-p256","fingerprint":"aa","key_id":"k","pem":"P","role":"platform",)"
            R"("status":"active"}],"trust_version":2})");
  auto spelled = read(R"({"trust_version":2,"keys":[{"pem":"P","key_id":"k","fingerprint":"aa",
                          "algorithm":"ecdsa-p256","role":"platform","status":"active"}]})");
  EXPECT_EQ(bytes(spelled), bytes(bare));

  // Key order does not matter; the policy keeps a present empty loosen member
  // and leaves an absent one out.
  auto a = read(R"({"trust_version":-3,"keys":[
      {"key_id":"2","fingerprint":"bb","algorithm":"ecdsa-p256","pem":"Q","role":"release","status":"Retired",
       "continuity_sig":"","expires_at":"2030-01-01T00:00:00Z"},
      {"key_id":"1","fingerprint":"aa","algorithm":"ecdsa-p256","pem":"P"}],
      "policy":{"version":4,"required_roles":["release","platform"],"loosen_role":""}})");
  auto b = a;
  std::swap(b.keys[0], b.keys[1]);
  EXPECT_EQ(bytes(a), bytes(b));
  EXPECT_EQ(bytes(a), library_canonical(a));
  EXPECT_NE(bytes(a).find(R"({"loosen_role":"","required_roles":["release","platform"],"version":4})"),
            std::string::npos)
      << bytes(a);
  EXPECT_NE(bytes(a).find(R"("trust_version":-3})"), std::string::npos);

  // Escapes: quote, backslash and control characters only; solidus and UTF-8 raw.
  OtaTrustSetWire odd;
  odd.trust_version = 1;
  odd.keys = {wire_key(p1())};
  odd.keys[0].pem = "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é ✓";
  odd.policy = policy_wire(1, {});
  EXPECT_EQ(bytes(odd), library_canonical(odd));
  EXPECT_NE(bytes(odd).find(R"("a\"b\\c/d\b\f\n\r\t\u0001\u001f)"), std::string::npos) << bytes(odd);
  EXPECT_NE(bytes(odd).find(R"("required_roles":[],"version":1})"), std::string::npos);

  // Two sets alike apart from the covered members differ.
  auto c = a;
  c.keys[0].status = "active";
  EXPECT_NE(bytes(c), bytes(a));
}

TEST_F(Rotation, ContextBindsOrgVersionAndBytes) {
  EXPECT_EQ(trust_rotation_context("org", -5, "{}"), sha256("vantrel-ota:trust-rotation:v1:org:-5{}"));
  EXPECT_EQ(trust_rotation_context(" org ", 5, "{}"), sha256("vantrel-ota:trust-rotation:v1: org :5{}"));
}

TEST_F(Rotation, SetSignatureByAPlatformKeyUsableNow) {
  OtaTrustSetWire next;
  next.trust_version = 5;
  next.keys = {wire_key(p1()), wire_key(p2())};
  next.policy = policy_wire(2, {"platform"});
  auto good = signed_set(next, p1());

  auto with = [&](std::function<void(OtaTrustSetWire&)> edit) {
    auto s = good;
    edit(s);
    return s;
  };
  const std::string signer = p1().fingerprint();
  struct Case {
    std::string name;
    std::vector<TrustKey> current;
    OtaTrustSetWire desired;
    std::string org;
    std::string want;
  };
  std::vector<Case> cases = {
      {"active platform signer", {held_key(r1(), "release"), held_key(p1())}, good, std::string(kOrg), ""},
      {"signer named in upper case with blanks",
       {held_key(p1())},
       with([&](auto& s) { s.signer_fingerprint = "  " + upper(signer) + "\t"; }),
       std::string(kOrg),
       ""},
      {"expiry still ahead", {held_key(p1(), "platform", true, std::string(kFuture))}, good, std::string(kOrg), ""},
      {"blank signature",
       {held_key(p1())},
       with([](auto& s) { s.set_signature = "  "; }),
       std::string(kOrg),
       "trust rotation is unsigned (missing set_signature/signer_fingerprint)"},
      {"no signer",
       {held_key(p1())},
       with([](auto& s) { s.signer_fingerprint = ""; }),
       std::string(kOrg),
       "trust rotation is unsigned (missing set_signature/signer_fingerprint)"},
      {"unknown signer",
       {held_key(p2())},
       good,
       std::string(kOrg),
       "trust rotation signer fingerprint " + signer + " is not present in the device's current trust set"},
      {"signer of another role",
       {held_key(p1(), "Platform")},
       good,
       std::string(kOrg),
       "trust rotation signer " + signer + " has role Platform, want platform"},
      {"inactive signer",
       {held_key(p1(), "platform", false)},
       good,
       std::string(kOrg),
       "trust rotation signer " + signer + " is not an active trust key"},
      {"expired signer",
       {held_key(p1(), "platform", true, std::string(kPast))},
       good,
       std::string(kOrg),
       "trust rotation signer " + signer + " is not an active trust key"},
      {"signer expiring now",
       {held_key(p1(), "platform", true, "2026-06-01T12:00:00Z")},
       good,
       std::string(kOrg),
       "trust rotation signer " + signer + " is not an active trust key"},
      {"unreadable expiry",
       {held_key(p1(), "platform", true, "soon")},
       good,
       std::string(kOrg),
       "trust rotation signer " + signer + " is not an active trust key"},
      {"signed for another organisation",
       {held_key(p1())},
       good,
       "org-8",
       "trust rotation set_signature verification failed: signature verification failed"},
      {"covered member changed after signing",
       {held_key(p1())},
       with([](auto& s) { s.keys[1].status = "retired"; }),
       std::string(kOrg),
       "trust rotation set_signature verification failed: signature verification failed"},
      {"version changed after signing",
       {held_key(p1())},
       with([](auto& s) { s.trust_version = 6; }),
       std::string(kOrg),
       "trust rotation set_signature verification failed: signature verification failed"},
      {"uncovered members changed after signing",
       {held_key(p1())},
       with([](auto& s) { s.signer_chain = {"x"}; }),
       std::string(kOrg),
       ""},
  };
  for (const auto& c : cases) {
    TrustSet current;
    current.keys = c.current;
    EXPECT_EQ(outcome(verify_trust_rotation_signature(c.org, current, c.desired, kNow)), c.want) << c.name;
  }
}

TEST_F(Rotation, NewActiveKeysOfAnAdmittedRoleNeedContinuity) {
  auto key = [](const TestSigner& s, std::string role = "platform", std::string status = "active",
                std::optional<std::string> sig = std::nullopt) {
    auto k = wire_key(s, std::move(role), std::move(status));
    k.continuity_sig = std::move(sig);
    return k;
  };
  const std::vector<TrustKey> one_platform = {held_key(p1()), held_key(r1(), "release", false)};
  // Of two new keys of one role, the one whose fingerprint sorts first is checked first.
  const bool r2_first = r2().fingerprint() < r3().fingerprint();
  const TestSigner& early = r2_first ? r2() : r3();
  const TestSigner& late = r2_first ? r3() : r2();
  struct Case {
    std::string name;
    std::vector<TrustKey> current;
    std::vector<OtaTrustKeyWire> desired;
    bool chain_authenticated;
    std::string want;
  };
  std::vector<Case> cases = {
      {"second platform key unsigned",
       one_platform,
       {key(p1()), key(p2())},
       false,
       "continuity_sig required for new key of role platform"},
      {"blank continuity_sig",
       one_platform,
       {key(p2(), "", "active", " ")},
       false,
       "continuity_sig required for new key of role platform"},
      {"second platform key unsigned, chain-authenticated", one_platform, {key(p1()), key(p2())}, true, ""},
      {"second platform key signed by the first",
       one_platform,
       {key(p1()), key(p2(), "platform", "active", continuity(p1(), "platform", p2()))},
       false,
       ""},
      {"blank role counts as platform",
       one_platform,
       {key(p2(), " ", "ACTIVE", continuity(p1(), "platform", p2()))},
       false,
       ""},
      {"signed by a key outside the set",
       one_platform,
       {key(p2(), "platform", "active", continuity(p3(), "platform", p2()))},
       false,
       "invalid continuity_sig for new key of role platform"},
      {"signed for another organisation",
       one_platform,
       {key(p2(), "platform", "active", continuity(p1(), "platform", p2(), "org-8"))},
       false,
       "invalid continuity_sig for new key of role platform"},
      {"signed by an expired key",
       {held_key(p1(), "platform", true, std::string(kPast))},
       {key(p2(), "platform", "active", continuity(p1(), "platform", p2()))},
       false,
       "invalid continuity_sig for new key of role platform"},
      {"signed by an inactive key while another is active",
       {held_key(p1()), held_key(p3(), "platform", false)},
       {key(p2(), "platform", "active", continuity(p3(), "platform", p2()))},
       false,
       "invalid continuity_sig for new key of role platform"},
      {"first two keys of a new role: the second signed by the first",
       one_platform,
       {key(late, "ops", "active", continuity(early, "ops", late)), key(early, "ops")},
       false,
       ""},
      {"first two keys of a new role: the first signed by the second",
       one_platform,
       {key(late, "ops"), key(early, "ops", "active", continuity(late, "ops", early))},
       false,
       "continuity_sig required for new key of role ops"},
      {"first two keys of a new role unsigned",
       one_platform,
       {key(r2(), "ops"), key(r3(), "ops")},
       false,
       "continuity_sig required for new key of role ops"},
      {"retiring and re-activating need nothing",
       one_platform,
       {key(p1(), "PLATFORM", "retired"), key(r1(), "release")},
       false,
       ""},
      {"moving a key to a role with active keys",
       {held_key(p1()), held_key(r1(), "release")},
       {key(p1()), key(r1(), "platform")},
       false,
       "continuity_sig required for new key of role platform"},
      {"moving a key, signed by the role's key",
       {held_key(p1()), held_key(r1(), "release")},
       {key(p1()), key(r1(), "platform", "active", continuity(p1(), "platform", r1()))},
       false,
       ""},
      {"inactive new key needs nothing and admits nobody",
       {held_key(p1()), held_key(r1(), "release")},
       {key(r2(), "release", "pending"), key(r3(), "release", "active", continuity(r2(), "release", r3()))},
       false,
       "invalid continuity_sig for new key of role release"},
      {"chain authentication exempts platform keys only",
       {held_key(p1()), held_key(r1(), "release")},
       {key(p2()), key(r2(), "release")},
       true,
       "continuity_sig required for new key of role release"},
  };
  for (const auto& c : cases) {
    TrustSet current;
    current.keys = c.current;
    EXPECT_EQ(outcome(verify_continuity_for_apply(kOrg, current, c.desired, c.chain_authenticated, kNow)), c.want)
        << c.name;
  }
}

TEST_F(Rotation, PolicyNeverRegressesAndLoosensOneSignedRoleAtATime) {
  auto policy = [](std::int32_t version, std::vector<std::string> roles) {
    TrustPolicy p;
    p.version = version;
    p.required_roles = std::move(roles);
    return p;
  };
  auto loosen = [](TrustPolicy p, std::optional<std::string> role, std::optional<std::string> key_id,
                   std::optional<std::string> sig) {
    p.loosen_role = std::move(role);
    p.loosen_key_id = std::move(key_id);
    p.loosen_signature = std::move(sig);
    return p;
  };
  // The cloud signs the new version and its roles sorted.
  auto sign = [](const TestSigner& by, std::int32_t version, std::string roles_sorted, std::string_view org = kOrg) {
    return must(by.sign_digest_hex(
        sha256("vantrel-ota:policy:v1:" + std::string(org) + ":" + std::to_string(version) + ":" + roles_sorted)));
  };
  const auto three = policy(3, {"platform", "release", "qa"});
  const auto two_left = policy(4, {"qa", "platform"});
  TrustSet keys;
  keys.keys = {held_key(p1()), held_key(r2(), "release", false), held_key(r1(), "release"),
               held_key(r3(), "release", true, std::string(kPast))};
  const std::string r1_id = wire_key(r1()).key_id;
  const std::string sig = sign(r1(), 4, "platform,qa");

  struct Case {
    std::string name;
    TrustPolicy current;
    TrustPolicy desired;
    std::string want;
  };
  std::vector<Case> cases = {
      {"lower version, same roles", policy(3, {"platform"}), policy(2, {"platform"}),
       "policy version regression: local 3 > desired 2"},
      {"same version, same roles", policy(3, {"platform"}), policy(3, {"platform", "platform"}), ""},
      {"no policy after a raised version", policy(2, {"platform"}), TrustPolicy{},
       "policy version regression: local 2 > desired 1"},
      {"roles added", policy(3, {"platform"}), policy(3, {"platform", "qa"}), ""},
      {"two roles dropped", three, policy(4, {"qa"}), "policy loosening removes more than one role per version"},
      {"two roles dropped, platform among them", three, loosen(policy(4, {"release"}), "qa", r1_id, sig),
       "policy loosening removes more than one role per version"},
      {"loosen_role missing", three, loosen(two_left, " ", r1_id, sig), "loosen_role required when policy loosens"},
      {"loosen_role of another role", three, loosen(two_left, "qa", r1_id, sig),
       "loosen_role qa does not match removed role release"},
      {"loosen_role differs in case", three, loosen(two_left, "Release", r1_id, sig),
       "loosen_role Release does not match removed role release"},
      {"loosen_signature missing", three, loosen(two_left, "release", r1_id, ""),
       "loosen_signature required when policy loosens"},
      {"loosen_key_id missing", three, loosen(two_left, "release", std::nullopt, sig),
       "loosen_key_id required when policy loosens"},
      {"signed by key_id", three, loosen(two_left, "release", r1_id, sig), ""},
      {"signed, key named by fingerprint in upper case", three,
       loosen(two_left, "release", upper(r1().fingerprint()), sig), ""},
      {"same version loosened with a signature", policy(4, {"platform", "release", "qa"}),
       loosen(two_left, "release", r1_id, sig), ""},
      {"one dropped and one added", three,
       loosen(policy(4, {"platform", "qa", "ops"}), "release", r1_id, sign(r1(), 4, "ops,platform,qa")), ""},
      {"one dropped and one added, unsigned", three, policy(4, {"platform", "qa", "ops"}),
       "loosen_role required when policy loosens"},
      {"named key inactive", three, loosen(two_left, "release", wire_key(r2()).key_id, sign(r2(), 4, "platform,qa")),
       "no active key for loosen signature role release"},
      {"named key expired", three, loosen(two_left, "release", r3().fingerprint(), sign(r3(), 4, "platform,qa")),
       "no active key for loosen signature role release"},
      {"named key of another role", policy(3, {"platform", "qa"}),
       loosen(policy(4, {"qa"}), "platform", r1_id, sign(r1(), 4, "qa")),
       "no active key for loosen signature role platform"},
      {"signature over another version", three, loosen(two_left, "release", r1_id, sign(r1(), 5, "platform,qa")),
       "signature verification failed"},
      {"signature for another organisation", three,
       loosen(two_left, "release", r1_id, sign(r1(), 4, "platform,qa", "org-8")), "signature verification failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify_policy_ratchet(kOrg, c.current, c.desired, keys, kNow)), c.want) << c.name;
  }
}

// The store runs the checks inside its apply on a real state.db; a refused
// set leaves the stored one as it was.
class RotationStore : public zorvik_agent::ota::state::testing::StateStoreTest {
 protected:
  static void SetUpTestSuite() {
    for (auto** s : {&p1_, &p2_, &p3_}) *s = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    for (auto* s : {p1_, p2_, p3_}) delete s;
  }
  std::string apply(const OtaTrustSetWire& s, bool chain_authenticated = false) {
    auto r = store_->trust()->apply_trust_set_authenticated(s, chain_authenticated, checks_);
    return r ? "" : r.error().render();
  }
  std::int32_t stored_version() { return must(store_->trust()->load_trust_set()).trust_version; }

  zorvik::SystemTime now_ = kNow;
  TrustSetChecks checks_ = trust_set_checks([this] { return now_; });
  static inline TestSigner *p1_, *p2_, *p3_;
};

TEST_F(RotationStore, ApplyRunsContinuityAndRatchet) {
  OtaTrustSetWire first;
  first.trust_version = 1;
  first.keys = {wire_key(*p1_)};
  first.keys[0].expires_at = std::string(kFuture);
  first.policy = policy_wire(3, {"platform"});
  ASSERT_TRUE(store_->trust()->seed_trust_set_if_empty(first, std::string(kOrg), checks_));
  ASSERT_EQ(stored_version(), 1);

  auto next = first;
  next.trust_version = 2;
  next.keys.push_back(wire_key(*p2_));
  EXPECT_EQ(apply(next), "continuity_sig required for new key of role platform");
  next.policy->version = 2;
  EXPECT_EQ(apply(next, true), "policy version regression: local 3 > desired 2");
  EXPECT_EQ(stored_version(), 1);

  // Signed by the first key while it is usable, refused once it has expired.
  next.policy->version = 3;
  next.keys[1].continuity_sig = must(p1_->sign_digest_hex(key_add_digest(kOrg, "platform", p2_->fingerprint())));
  now_ = must(zorvik::parse_rfc3339(kFuture));
  EXPECT_EQ(apply(next), "invalid continuity_sig for new key of role platform");
  EXPECT_EQ(stored_version(), 1);
  now_ = kNow;
  EXPECT_EQ(apply(next), "");
  EXPECT_EQ(stored_version(), 2);

  // Chain-authenticated sets bring platform keys without signatures; the
  // ratchet still holds.
  auto third = next;
  third.trust_version = 3;
  third.keys = {wire_key(*p2_), wire_key(*p3_)};
  third.policy = policy_wire(4, {});
  EXPECT_EQ(apply(third, true), "loosen_role required when policy loosens");
  third.policy->required_roles = {"platform", "release"};
  EXPECT_EQ(apply(third), "continuity_sig required for new key of role platform");
  EXPECT_EQ(apply(third, true), "");
  auto stored = must(store_->trust()->load_trust_set());
  EXPECT_EQ(stored.trust_version, 3);
  EXPECT_EQ(stored.policy.required_roles, (std::vector<std::string>{"platform", "release"}));
}

TEST_F(RotationStore, RotationSignedByTheStoredPlatformKey) {
  OtaTrustSetWire first;
  first.trust_version = 1;
  first.keys = {wire_key(*p1_)};
  first.keys[0].expires_at = std::string(kFuture);
  ASSERT_TRUE(store_->trust()->seed_trust_set_if_empty(first, std::string(kOrg), checks_));
  auto current = must(store_->trust()->load_trust_set());

  // The first key hands over to the second: it admits it and signs the set.
  OtaTrustSetWire next;
  next.trust_version = 2;
  next.keys = {wire_key(*p2_)};
  next.keys[0].continuity_sig = must(p1_->sign_digest_hex(key_add_digest(kOrg, "platform", p2_->fingerprint())));
  auto text = "vantrel-ota:trust-rotation:v1:" + std::string(kOrg) + ":2" + library_canonical(next);
  next.set_signature = must(p1_->sign_digest_hex(sha256(text)));
  next.signer_fingerprint = p1_->fingerprint();

  EXPECT_EQ(
      outcome(verify_trust_rotation_signature(*current.org_id, current, next, must(zorvik::parse_rfc3339(kFuture)))),
      "trust rotation signer " + p1_->fingerprint() + " is not an active trust key");
  ASSERT_EQ(outcome(verify_trust_rotation_signature(*current.org_id, current, next, kNow)), "");
  // Signed by the set's own key is not chain-authenticated: the new key needs its admission.
  auto unadmitted = next;
  unadmitted.keys[0].continuity_sig.reset();
  EXPECT_EQ(apply(unadmitted), "continuity_sig required for new key of role platform");
  EXPECT_EQ(apply(next), "");
  auto stored = must(store_->trust()->load_trust_set());
  EXPECT_EQ(stored.trust_version, 2);
  for (const auto& k : stored.keys) EXPECT_EQ(k.active, k.fingerprint == p2_->fingerprint()) << k.fingerprint;
}

}  // namespace
