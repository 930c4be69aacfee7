// Code-signing anchors: the bridge that installs a first anchor set under a
// platform key, and anchor statements signed by a current root or the
// recovery anchor. Envelopes are signed per run by the maker PKI.
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "trust/codesign/anchors.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/anchor_bridge.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
using zorvik::Json;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestCa;
using zorvik::testing::Validity;
using zorvik_agent::trust::signing::TrustKey;
using zorvik_agent::trust::signing::TrustSet;
namespace fx = zorvik_agent::testing;

std::string fingerprint(const std::string& b64) {
  return crypto::sha256_hex(must(crypto::b64(b64)));
}

// A CA that signs statements with its own key, as an anchor does.
struct Anchor {
  TestCa ca;
  fx::Signer signer;
  std::string b64;
};
Anchor anchor(const std::string& name, Validity validity = {}) {
  auto ca = must(TestCa::create({.common_name = name, .validity = validity}));
  auto b64 = fx::cert_b64(ca.cert_pem());
  fx::Signer signer{ca.key_pem(), ca.cert_pem(), {b64}};
  return {std::move(ca), std::move(signer), std::move(b64)};
}

struct Pki {
  fx::MakerPki maker = must(fx::MakerPki::create("Anchors"));
  Anchor a = anchor("Root A");
  Anchor b = anchor("Root B");
  Anchor c = anchor("Root C");
  Anchor expired = anchor("Expired Root", Validity::expired());
  Anchor recovery = anchor("Recovery");
  Anchor recovery2 = anchor("Recovery 2");
};
const Pki& pki() {
  static const Pki p;
  return p;
}

const std::int64_t kNow = static_cast<std::int64_t>(fx::now_secs());

wire::AnchorState state(std::vector<std::string> roots, std::string recovery, std::int64_t root_seq,
                        std::int64_t recovery_seq) {
  return {std::move(roots), std::move(recovery), root_seq, recovery_seq};
}

Json anchors_json(const wire::AnchorState& s) {
  return {{"roots", s.roots},
          {"recovery", s.recovery},
          {"root_sequence", s.root_sequence},
          {"recovery_sequence", s.recovery_sequence}};
}

TEST(CodesignAnchors, SameDerComparesDecodedBytes) {
  const auto& p = pki();
  struct Case {
    std::string a, b;
    bool same;
  };
  Case cases[] = {
      {p.a.b64, p.a.b64, true},         {p.a.b64, p.b.b64, false},
      {"AA==", "AA==", true},           {"AA==", "AA", false},  // padding missing on one side
      {"aGk=", "aGl=", false},                                  // the same bytes, one encoding not canonical
      {p.a.b64, p.a.b64 + "\n", false}, {"", "", true},
      {"!!!!", "!!!!", false},  // neither decodes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anchors::same_der(c.a, c.b), c.same) << c.a.substr(0, 12) << " / " << c.b.substr(0, 12);
    EXPECT_EQ(anchors::same_der(c.b, c.a), c.same);
  }
}

TEST(CodesignAnchors, Bridge) {
  const auto& p = pki();
  const auto& release = p.maker.release;
  const auto bridged = state({p.maker.root_b64()}, p.recovery.b64, 3, 1);
  auto payload = [&](Json anchors, std::string issued_at = fx::utc_text(kNow)) {
    return Json{{"issued_at", issued_at}, {"anchors", anchors}}.dump();
  };
  auto bridge = [&](std::string body, const fx::Signer& by = pki().maker.release,
                    std::optional<std::vector<std::string>> chain = std::nullopt) {
    return must(fx::sign_envelope("vantrel.anchor_bridge.v1", body, by, chain));
  };
  const std::string good = payload(anchors_json(bridged));
  TrustSet platform;
  platform.keys = {fx::platform_key_for(release, false), fx::platform_key_for(release)};
  TrustSet upper = platform;
  for (char& ch : upper.keys[1].fingerprint) ch = static_cast<char>(std::toupper(ch));
  TrustSet inactive;
  inactive.keys = {fx::platform_key_for(release, false)};
  TrustSet other_role;
  other_role.keys = {fx::platform_key_for(release, true, "release")};
  TrustSet none;
  auto trust_list_platform = platform;
  trust_list_platform.keys.push_back(fx::platform_key_for(p.maker.trust_list));

  auto wrong_type = bridge(good);
  wrong_type.payload_type = "vantrel.anchor_statement.v1";
  auto not_b64 = bridge(good);
  not_b64.payload = "e30";
  auto tampered = bridge(good);
  tampered.payload = zorvik::base64_encode(payload(anchors_json(state({p.maker.root_b64()}, "", 9, 9))));

  struct Case {
    const char* name;
    wire::Envelope bridge;
    const TrustSet& trust;
    std::string expect;  // "" gives `bridged`
  };
  Case cases[] = {
      {"signed by an active platform key", bridge(good), platform, ""},
      {"fingerprint listed in upper case", bridge(good), upper, ""},
      {"another payload type", wrong_type, platform,
       "MALFORMED: payload type \"vantrel.anchor_statement.v1\" is not a bridge"},
      {"payload not base64", not_b64, platform, "MALFORMED: value is not padded standard base64"},
      {"payload not JSON", bridge("{"), platform, "MALFORMED: bridge payload is invalid"},
      {"anchors missing", bridge(Json{{"issued_at", fx::utc_text(kNow)}}.dump()), platform,
       "MALFORMED: bridge payload is invalid"},
      {"issued_at with an offset", bridge(payload(anchors_json(bridged), "2026-12-16T17:22:10+00:00")), platform,
       "MALFORMED: bridge payload is invalid"},
      {"issued_at on the 30th of February", bridge(payload(anchors_json(bridged), "2026-02-30T00:00:00Z")), platform,
       "MALFORMED: bridge payload is invalid"},
      {"no roots", bridge(payload(anchors_json(state({}, "", 0, 0)))), platform,
       "MALFORMED: anchors need at least one root"},
      {"a leaf among the roots", bridge(payload(anchors_json(state({release.leaf_b64()}, "", 0, 0)))), platform,
       "MALFORMED: every anchor must be a CA certificate"},
      {"empty signer chain", bridge(good, release, std::vector<std::string>{}), platform,
       "UNTRUSTED_SIGNER: bridge signer chain is invalid"},
      {"signer not base64", bridge(good, release, std::vector<std::string>{"AA"}), platform,
       "UNTRUSTED_SIGNER: bridge signer chain is invalid"},
      {"signer not a certificate", bridge(good, release, std::vector<std::string>{zorvik::base64_encode("junk")}),
       platform, "UNTRUSTED_SIGNER: bridge signer chain is invalid"},
      {"key of an inactive platform key", bridge(good), inactive,
       "UNTRUSTED_SIGNER: bridge signer is not a platform key this device trusts"},
      {"key of an active key of another role", bridge(good), other_role,
       "UNTRUSTED_SIGNER: bridge signer is not a platform key this device trusts"},
      {"no keys", bridge(good), none, "UNTRUSTED_SIGNER: bridge signer is not a platform key this device trusts"},
      {"chain to a root outside the bridge", bridge(payload(anchors_json(state({p.a.b64}, "", 0, 0)))), platform,
       "UNTRUSTED_SIGNER: signer chain: unable to get local issuer certificate"},
      {"trust-list signer", bridge(good, p.maker.trust_list), trust_list_platform,
       "UNTRUSTED_SIGNER: signer \"Anchors Trust List Signer\" is not a vantrel-release-signer"},
      {"payload changed after signing", tampered, platform, "SIGNATURE_INVALID: signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zorvik_agent::trust::signing::verify_anchor_bridge(c.bridge, c.trust, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(outcome(r), c.expect);
    if (r) {
      EXPECT_EQ(*r, bridged);
    }
  }
}

// An anchor statement's payload; members left at their defaults are still written.
struct Statement {
  std::string role = "root";
  std::int64_t sequence = 0;
  std::vector<std::string> add{}, set{}, remove{};
  std::string set_recovery{};
  bool reset = false;
  std::string issued_at = fx::utc_text(kNow);

  std::string json() const {
    return Json{{"issued_at", issued_at},
                {"signer_role", role},
                {"sequence", sequence},
                {"add_roots", add},
                {"set_roots", set},
                {"remove_roots", remove},
                {"set_recovery", set_recovery},
                {"reset_root_sequence", reset}}
        .dump();
  }
};

wire::Envelope signed_text(const Anchor& by, const std::string& payload,
                           std::optional<std::vector<std::string>> chain = std::nullopt) {
  return must(fx::sign_envelope("vantrel.anchor_statement.v1", payload, by.signer, chain));
}
wire::Envelope signed_by(const Anchor& by, const Statement& s) {
  return signed_text(by, s.json());
}

TEST(CodesignAnchors, Statements) {
  const auto& p = pki();
  const auto& A = p.a.b64;
  const auto& B = p.b.b64;
  const auto& C = p.c.b64;
  const auto& R = p.recovery.b64;
  const auto working = state({A, p.expired.b64}, R, 2, 1);
  const std::string skipped = "skipped";
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
    return s;
  };
  auto wrong_type = signed_by(p.a, Statement{.sequence = 3, .add = {B}});
  wrong_type.payload_type = "vantrel.anchor_bridge.v1";
  auto garbage_recovery = working;
  garbage_recovery.recovery = zorvik::base64_encode("not a certificate");

  struct Case {
    const char* name;
    wire::Envelope statement;
    std::variant<wire::AnchorState, std::string> expect;  // the new anchors, `skipped`, or the failure
    wire::AnchorState from;
  };
  Case cases[] = {
      // Root statements.
      {"root adds a root", signed_by(p.a, {.sequence = 3, .add = {B}}), state({A, p.expired.b64, B}, R, 3, 1), working},
      {"same sequence, new content", signed_by(p.a, {.sequence = 2, .add = {B}}), skipped, working},
      {"lower sequence", signed_by(p.a, {.sequence = 1, .add = {B}}), skipped, working},
      {"adding a present root", signed_by(p.a, {.sequence = 3, .add = {A, B, B}}),
       state({A, p.expired.b64, B}, R, 3, 1), working},
      {"added and removed", signed_by(p.a, {.sequence = 3, .add = {B}, .remove = {fingerprint(B)}}),
       state({A, p.expired.b64}, R, 3, 1), working},
      {"removes its own signer", signed_by(p.a, {.sequence = 4, .remove = {fingerprint(A)}}),
       state({p.expired.b64}, R, 4, 1), working},
      {"signed by an expired root", signed_by(p.expired, {.sequence = 3, .remove = {fingerprint(A)}}),
       state({p.expired.b64}, R, 3, 1), working},
      {"upper-case fingerprint removes nothing", signed_by(p.a, {.sequence = 3, .remove = {upper(fingerprint(A))}}),
       state({A, p.expired.b64}, R, 3, 1), working},
      {"removes every root", signed_by(p.a, {.sequence = 3, .remove = {fingerprint(A), fingerprint(p.expired.b64)}}),
       "MALFORMED: anchors need at least one root", working},
      {"adds a leaf", signed_by(p.a, {.sequence = 3, .add = {p.maker.release.leaf_b64()}}),
       "MALFORMED: every anchor must be a CA certificate", working},
      {"two-entry chain", signed_text(p.a, Statement{.sequence = 3, .add = {B}}.json(), std::vector{A, A}),
       "MALFORMED: an anchor statement is signed by exactly one anchor", working},
      {"no signer", signed_text(p.a, Statement{.sequence = 3, .add = {B}}.json(), std::vector<std::string>{}),
       "MALFORMED: an anchor statement is signed by exactly one anchor", working},
      {"signer not a root", signed_by(p.b, {.sequence = 3, .add = {B}}),
       "UNTRUSTED_SIGNER: signer is not a current root anchor", working},
      {"recovery anchor as root signer", signed_by(p.recovery, {.sequence = 3, .add = {B}}),
       "UNTRUSTED_SIGNER: signer is not a current root anchor", working},
      {"root sets roots", signed_by(p.a, {.sequence = 3, .set = {B}}),
       "MALFORMED: a root anchor may only add or remove roots", working},
      {"root sets the recovery anchor", signed_by(p.a, {.sequence = 3, .set_recovery = B}),
       "MALFORMED: a root anchor may only add or remove roots", working},
      {"root resets its sequence", signed_by(p.a, {.sequence = 3, .reset = true}),
       "MALFORMED: a root anchor may only add or remove roots", working},
      {"signed by another key", signed_text(p.b, Statement{.sequence = 3, .add = {B}}.json(), std::vector{A}),
       "SIGNATURE_INVALID: signature does not verify", working},
      // Recovery statements.
      {"recovery replaces the roots", signed_by(p.recovery, {.role = "recovery", .sequence = 2, .set = {C}}),
       state({C}, R, 2, 2), working},
      {"recovery replaces itself and resets",
       signed_by(p.recovery,
                 {.role = "recovery", .sequence = 5, .set = {C, B}, .set_recovery = p.recovery2.b64, .reset = true}),
       state({C, B}, p.recovery2.b64, 0, 5), working},
      {"recovery not newer", signed_by(p.recovery, {.role = "recovery", .sequence = 1, .set = {C}}), skipped, working},
      {"recovery signed by a root", signed_by(p.a, {.role = "recovery", .sequence = 2, .set = {C}}),
       "UNTRUSTED_SIGNER: signer is not the recovery anchor", working},
      {"no recovery anchor held", signed_by(p.recovery, {.role = "recovery", .sequence = 2, .set = {C}}),
       "UNTRUSTED_SIGNER: signer is not the recovery anchor", state({A}, "", 2, 1)},
      {"recovery adds", signed_by(p.recovery, {.role = "recovery", .sequence = 2, .add = {C}, .set = {C}}),
       "MALFORMED: the recovery anchor replaces the whole root set", working},
      {"recovery removes", signed_by(p.recovery, {.role = "recovery", .sequence = 2, .set = {C}, .remove = {"x"}}),
       "MALFORMED: the recovery anchor replaces the whole root set", working},
      {"recovery without roots", signed_by(p.recovery, {.role = "recovery", .sequence = 2}),
       "MALFORMED: the recovery anchor replaces the whole root set", working},
      {"held recovery anchor does not parse",
       signed_text(p.recovery, Statement{.role = "recovery", .sequence = 2, .set = {C}, .set_recovery = R}.json(),
                   std::vector{garbage_recovery.recovery}),
       "MALFORMED: signer certificate does not parse", garbage_recovery},
      // Shape of the statement.
      {"another payload type", wrong_type,
       "MALFORMED: payload type \"vantrel.anchor_bridge.v1\" is not an anchor statement", working},
      {"unknown role", signed_by(p.a, {.role = "Root", .sequence = 3}), "MALFORMED: signer_role \"Root\" is invalid",
       working},
      {"sequence 0", signed_by(p.a, {.sequence = 0, .add = {B}}),
       "MALFORMED: anchor statement needs issued_at and sequence >= 1", working},
      {"issued_at not a real day", signed_by(p.a, {.sequence = 3, .add = {B}, .issued_at = "2026-02-30T00:00:00Z"}),
       "MALFORMED: anchor statement needs issued_at and sequence >= 1", working},
      {"issued_at with fractions", signed_by(p.a, {.sequence = 3, .add = {B}, .issued_at = "2026-12-16T17:22:10.5Z"}),
       "MALFORMED: anchor statement needs issued_at and sequence >= 1", working},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = anchors::apply_anchor_statement(c.statement, c.from);
    if (const auto* want = std::get_if<wire::AnchorState>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().render();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, *want);
    } else if (std::get<std::string>(c.expect) == skipped) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_FALSE(r->has_value());
    } else {
      EXPECT_EQ(outcome(r), std::get<std::string>(c.expect));
    }
  }

  // A JSON fault is reported with the reader's own words after the prefix.
  auto missing =
      anchors::apply_anchor_statement(signed_text(p.a, Json{{"issued_at", fx::utc_text(kNow)}}.dump()), working);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("MALFORMED: anchor statement: ")) << missing.error().message();
  EXPECT_GT(missing.error().message().size(), std::string("MALFORMED: anchor statement: ").size());
}

TEST(CodesignAnchors, RecoveryResetLetsTheNewRootsStartAtOne) {
  const auto& p = pki();
  auto anchors = state({p.a.b64}, p.recovery.b64, 7, 1);
  auto reset = anchors::apply_anchor_statement(
      signed_by(p.recovery, {.role = "recovery", .sequence = 2, .set = {p.c.b64}, .reset = true}), anchors);
  ASSERT_TRUE(reset && *reset) << outcome(reset);
  // The recovery statement kept the recovery anchor (no set_recovery).
  EXPECT_EQ((*reset)->recovery, p.recovery.b64);
  auto next = anchors::apply_anchor_statement(signed_by(p.c, {.sequence = 1, .add = {p.b.b64}}), **reset);
  ASSERT_TRUE(next && *next) << outcome(next);
  EXPECT_EQ(**next, state({p.c.b64, p.b.b64}, p.recovery.b64, 1, 2));
  // The old root is gone: its statements no longer count.
  auto old = anchors::apply_anchor_statement(signed_by(p.a, {.sequence = 8, .add = {p.a.b64}}), **next);
  EXPECT_EQ(outcome(old), "UNTRUSTED_SIGNER: signer is not a current root anchor");
}

}  // namespace
