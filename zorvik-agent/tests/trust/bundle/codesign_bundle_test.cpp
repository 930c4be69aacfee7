// Trust bundles applied to real state.db files, and the checks of revocation
// snapshots, their history commitment, CRL issuers and CRLs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"
#include "support/codesign_fixture.hpp"
#include "support/trust_store_fixture.hpp"
#include "testing/results.hpp"
#include "trust/bundle/bundle.hpp"
#include "trust/codesign/crypto.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
namespace cf = zorvik_agent::testing;
namespace zt = zorvik::testing;
using std::chrono::hours;
using zorvik::Json;
using Rows = std::vector<std::pair<std::int64_t, wire::Envelope>>;
using zorvik::testing::must;

constexpr std::int64_t kDay = 86400;

// The value, or the test fails here with the error.
// "" for success, else "CODE: detail" (or "CODE: INNER: detail").
template <class R>
std::string verdict(const R& r) {
  if (r) return "";
  auto e = codesign_error_of(r.error());
  return e ? e->to_string() : r.error().render();
}

std::vector<std::string> lines(const zorvik_agent::trust::bundle::BundleOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& r : outcome.rejected) out.push_back(r.label + " | " + r.error.to_string());
  return out;
}

std::int64_t now_i() {
  return static_cast<std::int64_t>(cf::now_secs());
}

// A maker whose certificates reach a month into the past, so that lists and
// snapshots can be issued before today by signers that have since expired.
cf::MakerPki make_pki(const std::string& name) {
  zt::Validity month{-hours(24 * 30), hours(24 * 365)};
  auto root = must(zt::TestCa::create(name + " Root CA", zt::KeyType::ec_p256, month));
  auto intermediate = must(root.create_intermediate(name + " Signing CA", month));
  cf::MakerPki pki{std::move(root), std::move(intermediate), {}, {}};
  pki.release = must(pki.issue(cf::kReleaseSignerOu, {.common_name = name + " Release Signer", .validity = month}));
  pki.trust_list =
      must(pki.issue(cf::kTrustListSignerOu, {.common_name = name + " Trust List Signer", .validity = month}));
  return pki;
}

const cf::MakerPki& maker() {
  static const cf::MakerPki pki = make_pki("Maker");
  return pki;
}

// A trust-list signer that expired yesterday, after signing lists two days ago.
const cf::Signer& expired_list_signer() {
  static const cf::Signer s = must(maker().issue(
      cf::kTrustListSignerOu, {.common_name = "Expired Trust List Signer", .validity = {-hours(72), -hours(24)}}));
  return s;
}

// A root CA as the signer of anchor statements.
cf::Signer anchor_signer(const zt::TestCa& ca) {
  return {ca.key_pem(), ca.cert_pem(), {cf::cert_b64(ca.cert_pem())}};
}

wire::Envelope list(std::int64_t version, const cf::Signer& signer = maker().trust_list,
                    std::optional<std::int64_t> issued_at = std::nullopt, Json revocations = Json::array()) {
  cf::TrustListSpec spec;
  spec.version = version;
  spec.issued_at = issued_at;
  spec.revocations = std::move(revocations);
  return must(cf::signed_trust_list(spec, signer));
}

wire::Envelope snapshot(const wire::Envelope& effective, const std::vector<wire::Envelope>& history,
                        const cf::Signer& signer = maker().release, std::optional<std::int64_t> issued_at = {}) {
  return must(cf::signed_snapshot(effective, history, signer, issued_at));
}

wire::Envelope snapshot_of(const Json& body, const cf::Signer& signer = maker().release,
                           std::string_view type = "vantrel.revocation_snapshot.v1") {
  return must(cf::sign_envelope(type, body.dump(), signer));
}

wire::Envelope statement(const zt::TestCa& signer, Json body, std::optional<std::vector<std::string>> chain = {}) {
  if (!body.contains("issued_at")) body["issued_at"] = cf::utc_text(now_i() - 60);
  return must(cf::sign_envelope("vantrel.anchor_statement.v1", body.dump(), anchor_signer(signer), std::move(chain)));
}

wire::TrustBundle bundle_of(std::vector<wire::Envelope> historical, std::optional<wire::Envelope> current,
                            std::optional<wire::Envelope> snap) {
  wire::TrustBundle b;
  b.kind = "vantrel.trust_bundle";
  b.trust_lists = std::move(historical);
  b.trust_list = std::move(current);
  b.revocation_snapshot = std::move(snap);
  return b;
}

std::string der_of(const std::string& pem) {
  return must(zt::cert_der(pem));
}

std::string crl_by(const zt::TestCa& ca, std::int64_t number, std::int64_t this_update,
                   std::vector<zt::RevokedCert> revoked = {}) {
  return must(ca.make_crl(
      {.number = number, .this_update = std::chrono::system_clock::from_time_t(this_update), .revoked = revoked}));
}

class BundleTest : public zorvik_agent::testing::TrustStoreTest {
 protected:
  void seed_anchors(const cf::MakerPki& pki = maker()) { ASSERT_TRUE(trust_->set_codesign_anchors(pki.anchors())); }

  zorvik_agent::trust::bundle::BundleOutcome apply(const wire::TrustBundle& b, std::uint64_t now = cf::now_secs()) {
    return must(zorvik_agent::trust::bundle::apply_trust_bundle(*trust_, b, now));
  }

  std::vector<std::int64_t> stored_versions() {
    std::vector<std::int64_t> out;
    for (const auto& [v, e] : must(trust_->codesign_trust_lists())) out.push_back(v);
    return out;
  }

  std::int64_t loaded_version() {
    auto st = must(trust_->load_codesign_state());
    return st && st->trust_list ? st->trust_list->trust_list_version : 0;
  }

  // The organisation trust set with one key for `signer`.
  void seed_trust_set(const cf::Signer& signer, bool active) {
    auto key = cf::platform_key_for(signer, active);
    zorvik_core::enrollment::OtaTrustKeyWire k;
    k.key_id = key.key_id;
    k.fingerprint = key.fingerprint;
    k.algorithm = "ecdsa-p256";  // the only algorithm the trust-set store takes
    k.pem = key.pem;
    k.status = active ? "active" : "inactive";
    zorvik_core::enrollment::OtaTrustSetWire set;
    set.trust_version = 1;
    set.keys = {k};
    zorvik_agent::trust::signing::TrustSetChecks checks;
    checks.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
    checks.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
    auto seeded = trust_->seed_trust_set_if_empty(set, std::string("org-1"), checks);
    ASSERT_TRUE(seeded) << seeded.error().render();
  }
};

// ---------------------------------------------------------------------------
// Revocation snapshots

TEST(RevocationSnapshot, ChecksInOrder) {
  const auto effective = list(3);
  const std::string hash = cf::payload_sha256(effective);
  const std::string other(64, 'a');
  const std::int64_t now = now_i();
  const std::string at = cf::utc_text(now - 60);
  auto body = [&](Json changes = Json::object()) {
    Json j = {
        {"issued_at", at}, {"trust_list_version", 3}, {"trust_list_sha256", hash}, {"trust_list_sha256s", {hash}}};
    j.update(changes);
    return j;
  };
  auto revoked_state = maker().state();
  const auto fingerprint = crypto::sha256_hex(der_of(maker().release.cert_pem));
  revoked_state.revocations.push_back({"key", fingerprint, 0, "compromised"});
  struct Case {
    std::string name;
    wire::Envelope envelope;
    std::string expected;
    const state::CodesignState* state = nullptr;
  };
  const std::string future = "MALFORMED: revocation snapshot issued_at is invalid or in the future";
  const std::string mismatch = "VERSION_CONFLICT: revocation snapshot does not match the effective trust list";
  const std::string bad_hashes = "MALFORMED: revocation snapshot has invalid trust-list hashes";
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string fractional = at.substr(0, 19) + ".5Z";
  std::string offset = at.substr(0, 19) + "+00:00";
  const std::vector<Case> cases = {
      {"issued exactly now", snapshot_of(body({{"issued_at", cf::utc_text(now)}})), ""},
      {"issued one second after now", snapshot_of(body({{"issued_at", cf::utc_text(now + 1)}})), future},
      {"fractional seconds", snapshot_of(body({{"issued_at", fractional}})), future},
      {"numeric offset", snapshot_of(body({{"issued_at", offset}})), future},
      {"another version", snapshot_of(body({{"trust_list_version", 2}})), mismatch},
      {"another hash", snapshot_of(body({{"trust_list_sha256", other}, {"trust_list_sha256s", {other}}})), mismatch},
      {"own hash not listed", snapshot_of(body({{"trust_list_sha256s", {other}}})), bad_hashes},
      {"upper-case entry", snapshot_of(body({{"trust_list_sha256s", {hash, upper}}})), bad_hashes},
      {"wrong payload type", snapshot_of(body(), maker().release, "vantrel.trust_list.v1"),
       "MALFORMED: wrong revocation snapshot payload type"},
      {"trust-list signer", snapshot_of(body(), maker().trust_list),
       "UNTRUSTED_SIGNER: signer \"Maker Trust List Signer\" is not a vantrel-release-signer"},
      {"revoked signer", snapshot_of(body()), "SIGNER_REVOKED: signer " + fingerprint + " is revoked: compromised",
       &revoked_state},
  };
  const auto plain = maker().state();
  for (const auto& c : cases) {
    auto r = zorvik_agent::trust::bundle::verify_revocation_snapshot(c.envelope, c.state ? *c.state : plain, effective,
                                                                     static_cast<std::uint64_t>(now));
    EXPECT_EQ(verdict(r), c.expected) << c.name;
  }

  Json missing = body();
  missing.erase("trust_list_sha256");
  auto r = zorvik_agent::trust::bundle::verify_revocation_snapshot(snapshot_of(missing), plain, effective,
                                                                   static_cast<std::uint64_t>(now));
  EXPECT_TRUE(verdict(r).starts_with("MALFORMED: revocation snapshot: ")) << verdict(r);
}

TEST(RevocationSnapshot, HistoryCommitmentIsExactlyTheVerifiableHistory) {
  const auto v1 = list(1), v2 = list(2), v3 = list(3), v4 = list(4);
  const auto other_v2 = list(2, maker().trust_list, now_i() - 120);  // same version, another payload
  static const cf::MakerPki foreign = make_pki("Foreign");
  const auto foreign_v2 = list(2, foreign.trust_list);
  const Rows held = {{1, v1}, {2, v2}, {3, v3}};
  auto h = [](const wire::Envelope& e) { return cf::payload_sha256(e); };
  struct Case {
    std::string name;
    Rows stored;
    std::vector<wire::Envelope> items;
    std::vector<std::string> named;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"all held lists", held, {}, {h(v1), h(v2), h(v3)}, true},
      {"order and duplicates do not matter", held, {}, {h(v3), h(v1), h(v2), h(v1)}, true},
      {"1 and 2 while 1, 2, 3 are held", held, {}, {h(v1), h(v2)}, false},
      {"a list neither held nor received", held, {}, {h(v1), h(v2), h(v3), h(v4)}, false},
      {"held and received", held, {v4}, {h(v1), h(v2), h(v3), h(v4)}, true},
      {"received list left out", held, {v4}, {h(v1), h(v2), h(v3)}, false},
      {"a different envelope for a held version is skipped", held, {other_v2}, {h(v1), h(v2), h(v3)}, true},
      {"naming that envelope", held, {other_v2}, {h(v1), h(v2), h(v3), h(other_v2)}, false},
      {"a held list that no longer verifies drops out", {{1, v1}, {2, foreign_v2}}, {}, {h(v1)}, true},
      {"naming it still", {{1, v1}, {2, foreign_v2}}, {}, {h(v1), h(foreign_v2)}, false},
  };
  for (const auto& c : cases) {
    wire::RevocationSnapshot s;
    s.trust_list_sha256s = c.named;
    auto r = zorvik_agent::trust::bundle::check_history_commitment(c.stored, c.items, maker().state(), s);
    EXPECT_EQ(verdict(r),
              c.passes ? "" : "VERSION_CONFLICT: revocation snapshot names missing or invalid trust-list history")
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// CRLs and their issuers

TEST(Crl, VerifiesOnlyUnderAMatchingIssuerThatMaySignCrls) {
  const auto& pki = maker();
  const std::int64_t now = now_i();
  auto no_crl_sign = must(pki.root.create_intermediate(zt::CaSpec{.common_name = "No CRL Sign CA", .crl_sign = false}));
  auto short_lived = must(pki.root.create_intermediate(
      zt::CaSpec{.common_name = "Short CA", .validity = zt::Validity::for_next(std::chrono::hours(1))}));
  const zorvik_agent::trust::bundle::IssuerSet issuers = {der_of(pki.root.cert_pem()), der_of(no_crl_sign.cert_pem()),
                                                          der_of(short_lived.cert_pem())};
  const std::string untrusted = "UNTRUSTED_SIGNER: CRL signature does not verify under a trusted issuer";
  struct Case {
    std::string name;
    std::string crl;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"signed by a root", crl_by(pki.root, 1, now - 60), ""},
      {"issuer not in the set", crl_by(pki.intermediate, 1, now - 60), untrusted},
      {"issuer without cRLSign", crl_by(no_crl_sign, 1, now - 60), untrusted},
      {"this_update within the issuer's validity", crl_by(short_lived, 1, now), ""},
      {"this_update after the issuer's not-after", crl_by(short_lived, 1, now + 2 * 3600), untrusted},
      {"not DER", "not a CRL", "MALFORMED: CRL does not parse"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict(zorvik_agent::trust::bundle::verify_crl(c.crl, issuers)), c.expected) << c.name;
}

TEST_F(BundleTest, CrlIssuersAreTheRootsAndTheCasAboveVerifiedSigners) {
  const auto& pki = maker();
  const std::int64_t now = now_i();
  const std::string root = der_of(pki.root.cert_pem());
  const std::string intermediate = der_of(pki.intermediate.cert_pem());
  auto issuers = [&](const state::CodesignState& st, const std::vector<wire::Envelope>& lists) {
    return must(zorvik_agent::trust::bundle::trusted_crl_issuers(*trust_, st, lists, {}, std::nullopt, {}, now));
  };
  auto sorted = [](zorvik_agent::trust::bundle::IssuerSet s) {
    std::sort(s.begin(), s.end());
    return s;
  };

  // Nothing signed yet: only the roots.
  EXPECT_EQ(issuers(pki.state(), {}), zorvik_agent::trust::bundle::IssuerSet{root});
  // A received list brings the CAs above its signer.
  const auto v1 = list(1);
  EXPECT_EQ(issuers(pki.state(), {v1}), sorted({root, intermediate}));
  // So does a stored one.
  ASSERT_TRUE(trust_->put_codesign_history({{1, v1}}, v1, {}));
  EXPECT_EQ(issuers(pki.state(), {}), sorted({root, intermediate}));
  // A snapshot whose signer's CA comes only from crl_issuers.
  static const zt::TestCa release_ca = must(pki.root.create_intermediate("Release CA", {-hours(24), hours(24)}));
  static const cf::Signer release = must(pki.issue(cf::kReleaseSignerOu, {.common_name = "Pooled"}, &release_ca));
  Json body = {{"issued_at", cf::utc_text(now - 60)},
               {"trust_list_version", 1},
               {"trust_list_sha256", cf::payload_sha256(v1)},
               {"trust_list_sha256s", {cf::payload_sha256(v1)}}};
  const auto snap =
      must(cf::sign_envelope("vantrel.revocation_snapshot.v1", body.dump(), release, std::vector{release.leaf_b64()}));
  const std::string release_ca_der = der_of(release_ca.cert_pem());
  EXPECT_EQ(must(zorvik_agent::trust::bundle::trusted_crl_issuers(*trust_, pki.state(), {}, {}, snap, {}, now)),
            sorted({root, intermediate}));
  EXPECT_EQ(must(zorvik_agent::trust::bundle::trusted_crl_issuers(*trust_, pki.state(), {}, {}, snap,
                                                                  {zorvik::base64_encode(release_ca_der)}, now)),
            sorted({root, intermediate, release_ca_der}));
  // The intermediate revoked by the root's stored CRL before `at`: that chain
  // contributes nothing, the roots stay.
  auto serial = must(zt::cert_serial_hex(pki.intermediate.cert_pem()));
  auto revoking =
      crl_by(pki.root, 1, now - 60, {{serial, std::chrono::system_clock::from_time_t(static_cast<time_t>(now - 120))}});
  auto st = pki.state();
  st.crls = {revoking};
  EXPECT_EQ(issuers(st, {}), zorvik_agent::trust::bundle::IssuerSet{root});
  // An anchor that does not decode is an error.
  st.anchors.roots.push_back("not base64!");
  EXPECT_FALSE(zorvik_agent::trust::bundle::trusted_crl_issuers(*trust_, st, {}, {}, std::nullopt, {}, now));
}

// ---------------------------------------------------------------------------
// Bundles on state.db

TEST_F(BundleTest, WithoutAnchorsOrBridgeNothingIsExaminedOrStored) {
  const auto v1 = list(1);
  auto out = apply(bundle_of({}, v1, snapshot(v1, {v1})));
  EXPECT_TRUE(out.rejected.empty());
  EXPECT_EQ(out.effective_version, 0);
  EXPECT_FALSE(must(trust_->codesign_anchors()));
  EXPECT_TRUE(stored_versions().empty());
}

TEST_F(BundleTest, BridgeInstallsAnchorsOnAnEmptyStore) {
  seed_trust_set(maker().release, true);
  Json payload = {
      {"issued_at", cf::utc_text(now_i() - 60)},
      {"anchors", {{"roots", {maker().root_b64()}}, {"recovery", ""}, {"root_sequence", 0}, {"recovery_sequence", 0}}}};
  const auto v1 = list(1);
  auto b = bundle_of({}, v1, snapshot(v1, {v1}));
  b.bridge = must(cf::sign_envelope("vantrel.anchor_bridge.v1", payload.dump(), maker().release));

  auto out = apply(b);
  EXPECT_EQ(lines(out), std::vector<std::string>{});
  EXPECT_EQ(out.effective_version, 1);
  EXPECT_EQ(must(trust_->codesign_anchors()), maker().anchors());
  EXPECT_EQ(loaded_version(), 1);

  // With anchors stored, a bridge is ignored, even one that would be refused.
  b.bridge->signature = "00";
  EXPECT_EQ(lines(apply(b)), std::vector<std::string>{});
}

TEST_F(BundleTest, RefusedBridgeEndsTheApplication) {
  seed_trust_set(maker().release, /*active=*/false);
  Json payload = {{"issued_at", cf::utc_text(now_i() - 60)}, {"anchors", {{"roots", {maker().root_b64()}}}}};
  const auto v1 = list(1);
  auto b = bundle_of({}, v1, std::nullopt);  // would be refused for the missing snapshot
  b.bridge = must(cf::sign_envelope("vantrel.anchor_bridge.v1", payload.dump(), maker().release));
  b.crls = {"not base64!"};

  auto out = apply(b);
  EXPECT_EQ(lines(out), std::vector<std::string>{
                            "bridge | TRUST_LIST_REJECTED: UNTRUSTED_SIGNER: bridge signer is not a platform key this "
                            "device trusts"});
  EXPECT_EQ(out.effective_version, 0);
  EXPECT_FALSE(must(trust_->codesign_anchors()));
}

TEST_F(BundleTest, AnotherKindIsOneRejectionAndChangesNothing) {
  seed_anchors();
  const auto v1 = list(1);
  ASSERT_TRUE(apply(bundle_of({}, v1, snapshot(v1, {v1}))).rejected.empty());

  for (std::string kind : {"vantrel.trust_bundle.v2", "Vantrel.Trust_Bundle", ""}) {
    const auto v2 = list(2);
    auto b = bundle_of({}, v2, snapshot(v2, {v1, v2}));
    b.kind = kind;
    b.crls = {"not base64!"};
    auto out = apply(b);
    EXPECT_EQ(lines(out), std::vector<std::string>{"bundle | TRUST_LIST_REJECTED: MALFORMED: kind \"" + kind +
                                                   "\" is not vantrel.trust_bundle"});
    EXPECT_EQ(out.effective_version, 1) << kind;
    EXPECT_EQ(stored_versions(), std::vector<std::int64_t>{1}) << kind;
  }
}

TEST_F(BundleTest, ListsWithoutASnapshotAreNotStored) {
  seed_anchors();
  auto out = apply(bundle_of({list(1)}, list(2), std::nullopt));
  EXPECT_EQ(lines(out), std::vector<std::string>{"revocation_snapshot | TRUST_LIST_REJECTED: VERSION_CONFLICT: "
                                                 "trust-list history requires a signed snapshot"});
  EXPECT_EQ(out.effective_version, 0);
  EXPECT_TRUE(stored_versions().empty());
}

TEST_F(BundleTest, GoodBundleAppliedTwiceRejectsNothing) {
  seed_anchors();
  static const zt::TestCa second_root = must(zt::TestCa::create("Second Root CA"));
  const std::int64_t now = now_i();
  const auto v1 = list(1), v2 = list(2, maker().trust_list, std::nullopt,
                                     Json::array({cf::revocation("artifact", std::string(64, 'b'))}));
  auto b = bundle_of({v1}, v2, snapshot(v2, {v1, v2}));
  b.anchor_statements = {statement(
      maker().root, {{"signer_role", "root"}, {"sequence", 1}, {"add_roots", {cf::cert_b64(second_root.cert_pem())}}})};
  b.crls = {zorvik::base64_encode(crl_by(maker().root, 5, now - 60))};

  auto first = apply(b);
  EXPECT_EQ(lines(first), std::vector<std::string>{});
  EXPECT_EQ(first.effective_version, 2);
  EXPECT_EQ(stored_versions(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(must(trust_->codesign_anchors())->roots.size(), 2u);
  EXPECT_EQ(must(trust_->codesign_crls()).size(), 1u);
  auto st = must(trust_->load_codesign_state());
  ASSERT_EQ(st->revocations.size(), 1u);
  EXPECT_EQ(st->revocations[0].sha256, std::string(64, 'b'));

  auto second = apply(b);
  EXPECT_EQ(lines(second), std::vector<std::string>{});
  EXPECT_EQ(second.effective_version, 2);
  EXPECT_EQ(stored_versions(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(BundleTest, ADifferentEnvelopeForAHeldVersionIsAConflict) {
  seed_anchors();
  const auto v7 = list(7);
  ASSERT_TRUE(apply(bundle_of({}, v7, snapshot(v7, {v7}))).rejected.empty());

  const auto other_v7 = list(7, maker().trust_list, now_i() - 120);
  auto out = apply(bundle_of({other_v7}, std::nullopt, snapshot(v7, {v7})));
  EXPECT_EQ(lines(out),
            std::vector<std::string>{
                "trust_list | TRUST_LIST_REJECTED: VERSION_CONFLICT: a different trust list v7 is already held"});
  EXPECT_EQ(out.effective_version, 7);
  auto rows = must(trust_->codesign_trust_lists());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, v7);
}

TEST_F(BundleTest, CrlItemsAreCheckedOneByOne) {
  seed_anchors();
  const std::int64_t now = now_i();
  static const zt::TestCa stranger = must(zt::TestCa::create("Stranger CA"));
  wire::TrustBundle b = bundle_of({}, std::nullopt, std::nullopt);
  b.crls = {
      zorvik::base64_encode(crl_by(maker().root, 2, now + 1)),
      zorvik::base64_encode(crl_by(maker().root, 2, now)),
      "not base64!",
      zorvik::base64_encode("not a CRL"),
      zorvik::base64_encode(crl_by(stranger, 1, now - 60)),
      // Signed by the intermediate, traced through a list received in the same bundle.
      zorvik::base64_encode(crl_by(maker().intermediate, 3, now - 60)),
  };
  b.trust_lists = {list(1)};
  auto out = apply(b, static_cast<std::uint64_t>(now));
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "crl[0] | TRUST_LIST_REJECTED: MALFORMED: CRL this_update is in the future",
                "crl[2] | TRUST_LIST_REJECTED: MALFORMED: value is not padded standard base64",
                "crl[3] | TRUST_LIST_REJECTED: MALFORMED: CRL does not parse",
                "crl[4] | TRUST_LIST_REJECTED: UNTRUSTED_SIGNER: CRL signature does not verify under a trusted issuer",
                "revocation_snapshot | TRUST_LIST_REJECTED: VERSION_CONFLICT: trust-list history requires a signed "
                "snapshot",
            }));
  EXPECT_EQ(must(trust_->codesign_crls()).size(), 2u);  // the root's and the intermediate's
  EXPECT_TRUE(stored_versions().empty());
}

TEST_F(BundleTest, HistoricalListWithAnExpiredSignerCountsOnlyWhenTheSnapshotNamesIt) {
  const auto old_v1 = list(1, expired_list_signer(), now_i() - 2 * kDay);
  const auto v2 = list(2);
  struct Case {
    bool named;
    std::vector<std::string> rejections;
    std::vector<std::int64_t> stored;
    std::int64_t effective;
  };
  const std::vector<Case> cases = {
      {true, {}, {1, 2}, 2},
      {false,
       {"revocation_snapshot | TRUST_LIST_REJECTED: VERSION_CONFLICT: revocation snapshot names missing or invalid "
        "trust-list history"},
       {},
       0},
  };
  for (const auto& c : cases) {
    zorvik::testing::TempDir dir;
    auto store = zorvik_agent::testing::open_trust_store(dir / "state.db");
    ASSERT_TRUE(store && store->set_codesign_anchors(maker().anchors()));
    auto snap = c.named ? snapshot(v2, {old_v1, v2}) : snapshot(v2, {v2});
    auto out =
        must(zorvik_agent::trust::bundle::apply_trust_bundle(*store, bundle_of({old_v1}, v2, snap), cf::now_secs()));
    EXPECT_EQ(lines(out), c.rejections) << c.named;
    EXPECT_EQ(out.effective_version, c.effective) << c.named;
    std::vector<std::int64_t> versions;
    for (const auto& [v, e] : must(store->codesign_trust_lists())) versions.push_back(v);
    EXPECT_EQ(versions, c.stored) << c.named;
  }
  // The same list as the current entry is judged now: its signer has expired.
  seed_anchors();
  auto out = apply(bundle_of({}, old_v1, snapshot(old_v1, {old_v1})));
  ASSERT_EQ(out.rejected.size(), 1u);
  EXPECT_EQ(out.rejected[0].label, "revocation_snapshot");
  EXPECT_EQ(out.rejected[0].error.inner, Code::SignerExpired);
}

TEST_F(BundleTest, RefusedStatementKeepsTheAcceptedOnesButNotTheHistory) {
  seed_anchors();
  const auto v1 = list(1);
  ASSERT_TRUE(apply(bundle_of({}, v1, snapshot(v1, {v1}))).rejected.empty());

  static const zt::TestCa root2 = must(zt::TestCa::create("Root Two"));
  static const zt::TestCa root3 = must(zt::TestCa::create("Root Three"));
  auto adds = [](std::int64_t seq, const zt::TestCa& ca) {
    return Json{{"signer_role", "root"}, {"sequence", seq}, {"add_roots", {cf::cert_b64(ca.cert_pem())}}};
  };
  const auto v2 = list(2);
  auto b = bundle_of({}, v2, snapshot(v2, {v1, v2}));
  b.anchor_statements = {
      statement(maker().root, adds(1, root2)),
      statement(maker().root, adds(2, root3), std::vector<std::string>{maker().root_b64(), maker().root_b64()}),
      statement(root2, adds(2, root3)),         // signed by the root the first statement added
      statement(maker().root, adds(2, root2)),  // not newer: skipped silently
  };
  auto out = apply(b);
  EXPECT_EQ(lines(out), std::vector<std::string>{"anchor_statement[1] | TRUST_LIST_REJECTED: MALFORMED: an anchor "
                                                 "statement is signed by exactly one anchor"});
  auto anchors = must(trust_->codesign_anchors());
  EXPECT_EQ(anchors->roots, (std::vector<std::string>{maker().root_b64(), cf::cert_b64(root2.cert_pem()),
                                                      cf::cert_b64(root3.cert_pem())}));
  EXPECT_EQ(anchors->root_sequence, 2);
  EXPECT_EQ(stored_versions(), std::vector<std::int64_t>{1});
  EXPECT_EQ(out.effective_version, 1);
}

TEST_F(BundleTest, SnapshotFailuresStoreNoHistory) {
  seed_anchors();
  const auto v1 = list(1);
  const auto v2 = list(2);
  const std::string prefix = "revocation_snapshot | TRUST_LIST_REJECTED: ";
  // A snapshot without any effective list.
  EXPECT_EQ(lines(apply(bundle_of({}, std::nullopt, snapshot(v1, {v1})))),
            std::vector<std::string>{prefix + "VERSION_CONFLICT: revocation snapshot has no effective trust list"});
  // Naming another list than the bundle's current one.
  EXPECT_EQ(lines(apply(bundle_of({}, v2, snapshot(v1, {v1})))),
            std::vector<std::string>{prefix + "VERSION_CONFLICT: revocation snapshot does not match the effective "
                                              "trust list"});
  EXPECT_TRUE(stored_versions().empty());

  ASSERT_TRUE(apply(bundle_of({}, v2, snapshot(v2, {v2}))).rejected.empty());
  // A current list not above the effective one.
  EXPECT_EQ(lines(apply(bundle_of({}, v1, snapshot(v1, {v1, v2})))),
            std::vector<std::string>{prefix + "VERSION_NOT_NEWER: trust list v1 is not newer than v2"});
  EXPECT_EQ(stored_versions(), std::vector<std::int64_t>{2});

  const auto v3 = list(3);
  ASSERT_TRUE(apply(bundle_of({}, v3, snapshot(v3, {v2, v3}))).rejected.empty());
  // A held list that is no longer the effective one.
  EXPECT_EQ(lines(apply(bundle_of({}, v2, snapshot(v2, {v2, v3})))),
            std::vector<std::string>{prefix + "VERSION_CONFLICT: snapshot's effective list cannot be accepted"});
  EXPECT_EQ(stored_versions(), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(BundleTest, ListsAreCheckedAgainstTheRevocationsOfTheListsBeforeThem) {
  seed_anchors();
  static const cf::Signer second = must(maker().issue(cf::kTrustListSignerOu, {.common_name = "Second List Signer"}));
  const std::string second_fp = crypto::sha256_hex(der_of(second.cert_pem));
  const auto v1 = list(1, maker().trust_list, std::nullopt, Json::array({cf::revocation("certificate", second_fp)}));
  const auto v2 = list(2, second);
  wire::Envelope unversioned = list(3);
  unversioned.payload = zorvik::base64_encode("{}");

  auto out = apply(bundle_of({v1, unversioned}, v2, snapshot(v2, {v1, v2})));
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "trust_list | TRUST_LIST_REJECTED: SIGNER_REVOKED: signer " + second_fp + " is revoked: compromised",
                "trust_list | TRUST_LIST_REJECTED: MALFORMED: trust list has no version",
            }));
  EXPECT_TRUE(stored_versions().empty());
  EXPECT_EQ(out.effective_version, 0);
}

TEST_F(BundleTest, ConcurrentApplicationsOfOneBundleAllSucceed) {
  seed_anchors();
  const auto v1 = list(1), v2 = list(2);
  const auto b = bundle_of({v1}, v2, snapshot(v2, {v1, v2}));
  // Each application would store the same history; serialised, all but the
  // first find it held.
  std::vector<zorvik::Result<zorvik_agent::trust::bundle::BundleOutcome>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results)
      threads.emplace_back([&] { r = zorvik_agent::trust::bundle::apply_trust_bundle(*trust_, b, cf::now_secs()); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(lines(*r), std::vector<std::string>{});
    EXPECT_EQ(r->effective_version, 2);
  }
  EXPECT_EQ(stored_versions(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(BundleTest, StoredHistoryWithoutCommitmentIsNotEffective) {
  seed_anchors();
  const auto v1 = list(1), v2 = list(2);
  // Stored as a whole, but the snapshot names v1 while v2 is the newest.
  ASSERT_TRUE(trust_->put_codesign_history({{1, v1}, {2, v2}}, snapshot(v1, {v1}), {}));
  auto out = apply(bundle_of({}, std::nullopt, std::nullopt));
  EXPECT_EQ(lines(out), std::vector<std::string>{"revocation_snapshot | TRUST_LIST_REJECTED: VERSION_CONFLICT: stored "
                                                 "trust-list history has no complete signed commitment"});
  EXPECT_EQ(out.effective_version, 0);
  EXPECT_EQ(loaded_version(), 0);
}

TEST_F(BundleTest, RecoveryDropsCrlsSignedOnlyUnderTheReplacedRoots) {
  static const zt::TestCa recovery = must(zt::TestCa::create("Recovery CA"));
  static const cf::MakerPki next = make_pki("Next");
  auto anchors = maker().anchors();
  anchors.recovery = cf::cert_b64(recovery.cert_pem());
  ASSERT_TRUE(trust_->set_codesign_anchors(anchors));
  const std::int64_t now = now_i();

  const std::string next_crl = crl_by(next.root, 1, now - 60);
  wire::TrustBundle b = bundle_of({}, std::nullopt, std::nullopt);
  b.anchor_statements = {statement(
      recovery,
      {{"signer_role", "recovery"}, {"sequence", 1}, {"set_roots", {next.root_b64()}}, {"reset_root_sequence", true}})};
  b.crls = {zorvik::base64_encode(crl_by(maker().root, 1, now - 60)),  // old root: dropped
            zorvik::base64_encode(next_crl),                           // new root: stored
            zorvik::base64_encode(crl_by(recovery, 1, now - 60))};     // never an issuer
  auto out = apply(b, static_cast<std::uint64_t>(now));
  EXPECT_EQ(lines(out), std::vector<std::string>{"crl[2] | TRUST_LIST_REJECTED: UNTRUSTED_SIGNER: CRL signature does "
                                                 "not verify under a trusted issuer"});
  auto stored = must(trust_->codesign_anchors());
  EXPECT_EQ(stored->roots, std::vector<std::string>{next.root_b64()});
  EXPECT_EQ(stored->recovery_sequence, 1);
  auto crls = must(trust_->codesign_crls());
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(crls[0], next_crl);
}

TEST_F(BundleTest, RecomputeCountsOnlyCommittedVerifiableHistory) {
  // No anchors: an empty state and nothing written.
  auto empty = must(zorvik_agent::trust::bundle::recompute_effective(*trust_));
  EXPECT_TRUE(empty.anchors.roots.empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM codesign_meta"), 0);

  seed_anchors();
  // A snapshot whose release signer expired since still commits: it is
  // judged at its own issue time.
  static const cf::Signer old_release = must(
      maker().issue(cf::kReleaseSignerOu, {.common_name = "Old Release Signer", .validity = {-hours(72), -hours(24)}}));
  const auto v1 =
      list(1, maker().trust_list, now_i() - 3 * kDay, Json::array({cf::revocation("artifact", std::string(64, 'c'))}));
  const auto snap = snapshot(v1, {v1}, old_release, now_i() - 2 * kDay);
  ASSERT_TRUE(trust_->put_codesign_history({{1, v1}}, snap, {}));
  auto st = must(zorvik_agent::trust::bundle::recompute_effective(*trust_));
  ASSERT_TRUE(st.trust_list);
  EXPECT_EQ(st.trust_list->trust_list_version, 1);
  EXPECT_EQ(st.revocations.size(), 1u);
  EXPECT_EQ(must(zorvik_agent::trust::bundle::uncommitted_state(*trust_)).trust_list->trust_list_version, 1);

  // Under other anchors the stored list no longer verifies: nothing is effective
  // and its revocations are gone.
  static const cf::MakerPki other = make_pki("Other");
  ASSERT_TRUE(trust_->set_codesign_anchors(other.anchors()));
  st = must(zorvik_agent::trust::bundle::recompute_effective(*trust_));
  EXPECT_FALSE(st.trust_list);
  EXPECT_TRUE(st.revocations.empty());
  EXPECT_TRUE(must(zorvik_agent::trust::bundle::verified_stored_lists(*trust_, other.state())).empty());
  EXPECT_EQ(must(zorvik_agent::trust::bundle::verified_stored_lists(*trust_, maker().state())).size(), 1u);
}

}  // namespace
