// Trust lists signed by a maker PKI made for the run: the structure rules,
// the trust-list signer's chain at the issue time and again at acceptance,
// the version rule, the unverified version read and freshness.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/trust_list.hpp"

namespace {

using namespace zorvik_agent::trust::codesign;
using namespace std::chrono_literals;
namespace fx = zorvik_agent::testing;
namespace zt = zorvik::testing;
using zorvik::Json;
using zorvik::testing::must;
using zorvik::testing::outcome;

constexpr std::int64_t kDay = 86400;
const std::string kDigest(64, 'a');

const fx::MakerPki& pki() {
  static const auto p = must(fx::MakerPki::create("Trust List Test"));
  return p;
}

// A second maker whose CAs started thirty days ago, for lists issued in the
// past and signers that expired since.
struct OldMaker {
  zt::TestCa root;
  zt::TestCa intermediate;
  fx::Signer expired_signer;  // valid from 3 days ago until yesterday

  state::CodesignState state() const {
    state::CodesignState s;
    s.anchors.roots = {fx::cert_b64(root.cert_pem())};
    return s;
  }
};

const OldMaker& old_maker() {
  static const OldMaker m = [] {
    const zt::Validity since_a_month{-24h * 30, 24h * 365};
    auto root = must(zt::TestCa::create("Old Maker Root CA", zt::KeyType::ec_p256, since_a_month));
    auto intermediate = must(root.create_intermediate("Old Maker Signing CA", since_a_month));
    auto signer = must(fx::issue_signer(intermediate, {.common_name = "Old Trust List Signer",
                                                       .usage = zt::CertUsage::code_signing,
                                                       .validity = {-72h, -24h},
                                                       .organizational_unit = "vantrel-trust-list-signer"}));
    return OldMaker{std::move(root), std::move(intermediate), std::move(signer)};
  }();
  return m;
}

std::int64_t now() {
  return static_cast<std::int64_t>(fx::now_secs());
}

// A list's content: version, issue and expiry (defaults as the fixture's).
fx::TrustListSpec spec(std::int64_t version = 1, std::optional<std::int64_t> issued_at = std::nullopt,
                       std::optional<std::int64_t> expires_at = std::nullopt) {
  fx::TrustListSpec s;
  s.version = version;
  s.issued_at = issued_at;
  s.expires_at = expires_at;
  return s;
}

// An effective list that only brings intermediates.
wire::TrustList with_intermediates(std::vector<std::string> intermediates) {
  wire::TrustList l;
  l.intermediates = std::move(intermediates);
  return l;
}

// The default list payload as JSON, for cases that change it.
Json list_json(const fx::TrustListSpec& s = spec()) {
  return Json::parse(fx::trust_list_payload(s));
}

wire::Envelope signed_json(const Json& payload, const fx::Signer& signer) {
  return must(fx::sign_envelope("vantrel.trust_list.v1", payload.dump(), signer));
}

std::string spki_b64(zt::KeyType type) {
  return zorvik::base64_encode(must(zt::public_key_der(must(zt::generate_key(type)))));
}

Json vendor(Json trust, std::string id = "acme") {
  return {{"id", id}, {"display_name", "Acme"}, {"may_sign_domains", {"acme.tools"}}, {"trust", trust}};
}

Json key_entry(std::string algorithm = "ecdsa-p256-sha256") {
  static const std::string p256 = spki_b64(zt::KeyType::ec_p256);
  return {{"type", "key"}, {"algorithm", algorithm}, {"public_key", p256}};
}

Json ca_entry(std::string type, std::string organization) {
  return {{"type", type}, {"root_cert", pki().root_b64()}, {"subject_organization", organization}};
}

std::string rejected(std::string detail) {
  return "TRUST_LIST_REJECTED: MALFORMED: " + std::move(detail);
}

TEST(TrustList, VerifiesAndReturnsTheSignedList) {
  auto spec4 = spec(4);
  spec4.vendors = Json::array({vendor(Json::array({key_entry(), ca_entry("own_ca", "")}))});
  spec4.revocations = Json::array({fx::revocation("artifact", kDigest, 4)});
  spec4.intermediates = {pki().intermediate_b64()};
  auto envelope = must(fx::signed_trust_list(spec4, pki().trust_list));

  auto list = must(trust_list::verify_trust_list_envelope(envelope, pki().state()));
  EXPECT_EQ(list, must(wire::TrustList::from_json(*crypto::b64(envelope.payload))));
  EXPECT_EQ(list.trust_list_version, 4);
  ASSERT_EQ(list.vendors.size(), 1u);
  EXPECT_EQ(list.vendors[0].trust.size(), 2u);
  EXPECT_EQ(list.revocations[0].effective_from_version, 4);
}

// Every structural rule, in the order the checks run; each case is signed
// properly, so only the rule under test can refuse it.
TEST(TrustList, StructureRules) {
  const std::int64_t t = now() - 60;
  const std::string issued = fx::utc_text(t);
  struct Case {
    std::string name;
    Json payload;
    std::string expected;  // "" accepted
  };
  auto edited = [](Json j, const std::function<void(Json&)>& change) {
    change(j);
    return j;
  };
  auto with = [&](const std::function<void(Json&)>& change) { return edited(list_json(spec(3, t)), change); };
  auto vendors = [&](Json v) { return with([v](Json& j) { j["vendors"] = v; }); };
  auto revocations = [&](Json r) { return with([r](Json& j) { j["revocations"] = r; }); };
  const std::string upper_digest(64, 'A');

  Case cases[] = {
      {"version 0", list_json(spec(0)), rejected("trust_list_version must be >= 1")},
      {"expires exactly 180 days later", list_json(spec(1, t, t + 180 * kDay)), ""},
      {"one second more", list_json(spec(1, t, t + 180 * kDay + 1)),
       rejected("expires_at \"" + fx::utc_text(t + 180 * kDay + 1) + "\" must be after issued_at and within 180 days")},
      {"expires at issue", list_json(spec(1, t, t)),
       rejected("expires_at \"" + issued + "\" must be after issued_at and within 180 days")},
      {"issued_at with fraction", with([](Json& j) { j["issued_at"] = "2026-01-01T00:00:00.5Z"; }),
       rejected("issued_at \"2026-01-01T00:00:00.5Z\" is not YYYY-MM-DDTHH:MM:SSZ")},
      {"issued_at with offset", with([](Json& j) { j["issued_at"] = "2026-01-01T00:00:00+00:00"; }),
       rejected("issued_at \"2026-01-01T00:00:00+00:00\" is not YYYY-MM-DDTHH:MM:SSZ")},
      {"issued_at on 30 February", with([](Json& j) { j["issued_at"] = "2026-02-30T00:00:00Z"; }),
       rejected("issued_at \"2026-02-30T00:00:00Z\" is not YYYY-MM-DDTHH:MM:SSZ")},
      {"expires_at absent", with([](Json& j) { j.erase("expires_at"); }),
       rejected("expires_at \"\" is not a real UTC instant")},
      {"expires_at on 30 February", with([](Json& j) { j["expires_at"] = "2026-02-30T00:00:00Z"; }),
       rejected("time \"2026-02-30T00:00:00Z\" is not RFC 3339")},
      {"vendor id vantrel", vendors({vendor({key_entry()}, "vantrel")}), rejected("vendor id \"vantrel\" is invalid")},
      {"vendor id upper case", vendors({vendor({key_entry()}, "Acme")}), rejected("vendor id \"Acme\" is invalid")},
      {"vendor twice", vendors({vendor({key_entry()}), vendor({key_entry()})}),
       rejected("vendor \"acme\" appears twice")},
      {"no domains", vendors({edited(vendor({key_entry()}), [](Json& j) { j["may_sign_domains"] = Json::array(); })}),
       rejected("vendor \"acme\" has missing or invalid may_sign_domains")},
      {"bad domain",
       vendors({edited(vendor({key_entry()}),
                       [](Json& j) {
                         j["may_sign_domains"] = {"ok", "Bad"};
                       })}),
       rejected("vendor \"acme\" has missing or invalid may_sign_domains")},
      {"no trust entries", vendors({vendor(Json::array())}), rejected("vendor \"acme\" has no trust entries")},
      {"key of another curve", vendors({vendor({key_entry("ecdsa-p384-sha384")})}),
       rejected("vendor \"acme\": key algorithm \"ecdsa-p384-sha384\" is not ecdsa-p256-sha256")},
      {"key not base64", vendors({vendor({edited(key_entry(), [](Json& j) { j["public_key"] = "AA=A"; })})}),
       rejected("vendor \"acme\": public_key is not padded standard base64")},
      {"key on P-384",
       vendors({vendor({edited(key_entry(), [](Json& j) { j["public_key"] = spki_b64(zt::KeyType::ec_p384); })})}),
       rejected("vendor \"acme\": public_key is not an ECDSA P-256 SPKI")},
      {"public_ca without organisation", vendors({vendor({ca_entry("public_ca", " \t")})}),
       rejected("vendor \"acme\": public_ca needs subject_organization")},
      {"own_ca without organisation", vendors({vendor({ca_entry("own_ca", "")})}), ""},
      {"public_ca with organisation", vendors({vendor({ca_entry("public_ca", "Acme Inc")})}), ""},
      {"root_cert a leaf",
       vendors({vendor({edited(ca_entry("own_ca", ""), [](Json& j) { j["root_cert"] = pki().release.leaf_b64(); })})}),
       rejected("vendor \"acme\": own_ca root_cert must be a CA certificate")},
      {"unknown trust type", vendors({vendor({edited(key_entry(), [](Json& j) { j["type"] = "pgp"; })})}),
       rejected("vendor \"acme\": trust type \"pgp\" is invalid")},
      {"valid_until not an instant",
       vendors({vendor({edited(key_entry(), [](Json& j) { j["valid_until"] = "2027-13-01T00:00:00Z"; })})}),
       rejected("vendor \"acme\": valid_until \"2027-13-01T00:00:00Z\" is invalid")},
      {"valid_until fine",
       vendors({vendor({edited(key_entry(), [](Json& j) { j["valid_until"] = "2027-12-01T00:00:00Z"; })})}), ""},
      {"revocation type", revocations({fx::revocation("vendor", kDigest)}),
       rejected("revocation type \"vendor\" is invalid")},
      {"upper-case digest", revocations({fx::revocation("key", upper_digest)}),
       rejected("revocation sha256 \"" + upper_digest + "\" is not 64 lowercase hex")},
      {"short digest", revocations({fx::revocation("key", kDigest.substr(1))}),
       rejected("revocation sha256 \"" + kDigest.substr(1) + "\" is not 64 lowercase hex")},
      {"effective from the list's version", revocations({fx::revocation("certificate", kDigest, 3)}), ""},
      {"effective from above it", revocations({fx::revocation("certificate", kDigest, 4)}),
       rejected("revocation " + kDigest + " effective_from_version 4 is outside 0..3")},
      {"effective from a negative version", revocations({fx::revocation("artifact", kDigest, -1)}),
       rejected("revocation " + kDigest + " effective_from_version -1 is outside 0..3")},
      {"intermediate that is a leaf", with([](Json& j) {
         j["intermediates"] = {pki().intermediate_b64(), pki().release.leaf_b64()};
       }),
       rejected("intermediates must be CA certificates")},
      {"intermediate not base64", with([](Json& j) { j["intermediates"] = {"Zm9v YmFy"}; }),
       rejected("intermediates must be CA certificates")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = trust_list::verify_trust_list_envelope(signed_json(c.payload, pki().trust_list), pki().state());
    EXPECT_EQ(outcome(r), c.expected);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), Code::TrustListRejected);
    }
  }
}

TEST(TrustList, EnvelopeAndPayloadForm) {
  auto good = must(fx::signed_trust_list(spec(), pki().trust_list));
  struct Case {
    std::string name;
    wire::Envelope envelope;
    std::string expected;
  };
  auto changed = [&](std::function<void(wire::Envelope&)> change) {
    auto e = good;
    change(e);
    return e;
  };
  Case cases[] = {
      // Refused on its type before the (undecodable) payload is looked at.
      {"bundle type", changed([](auto& e) {
         e.payload_type = "vantrel.trust_bundle";
         e.payload = "%%";
       }),
       rejected("payload type \"vantrel.trust_bundle\" is not a trust list")},
      {"payload not canonical", changed([](auto& e) { e.payload = "cB=="; }),
       rejected("value is not padded standard base64")},
      {"payload not JSON", changed([](auto& e) { e.payload = zorvik::base64_encode("{\"trust_list_version\":"); }),
       rejected("trust list: unexpected end of input at line 1 column 23")},
      {"trailing text", changed([&](auto& e) { e.payload = zorvik::base64_encode(*crypto::b64(good.payload) + " x"); }),
       rejected("trust list: trailing characters at line 1 column " +
                std::to_string(crypto::b64(good.payload)->size() + 2))},
      {"member twice",
       changed([](auto& e) { e.payload = zorvik::base64_encode(R"({"issued_at":"a","issued_at":"b"})"); }),
       rejected("trust list: duplicate field `issued_at` at line 1 column 18")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(c.envelope, pki().state())), c.expected);
  }
}

TEST(TrustList, SignerSignatureAndRevocation) {
  const auto state = pki().state();
  auto good = must(fx::signed_trust_list(spec(), pki().trust_list));
  ASSERT_EQ(outcome(trust_list::verify_trust_list_envelope(good, state)), "");

  // Signed by the release signer: the wrong role.
  auto by_release = must(fx::signed_trust_list(spec(), pki().release));
  auto r = trust_list::verify_trust_list_envelope(by_release, state);
  EXPECT_EQ(outcome(r),
            "TRUST_LIST_REJECTED: UNTRUSTED_SIGNER: signer \"Trust List Test Release Signer\" is not a "
            "vantrel-trust-list-signer");
  EXPECT_EQ(inner_code_of(r.error()), Code::UntrustedSigner);

  // The signature covers the payload bytes under the trust-list context.
  auto other = must(fx::signed_trust_list(spec(2), pki().trust_list));
  auto swapped = good;
  swapped.signature = other.signature;
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(swapped, state)),
            "TRUST_LIST_REJECTED: SIGNATURE_INVALID: signature does not verify");
  auto as_snapshot =
      must(fx::sign_envelope("vantrel.revocation_snapshot.v1", *crypto::b64(good.payload), pki().trust_list));
  as_snapshot.payload_type = "vantrel.trust_list.v1";
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(as_snapshot, state)),
            "TRUST_LIST_REJECTED: SIGNATURE_INVALID: signature does not verify");

  // A revoked key anywhere in the path: the intermediate's key here.
  auto path = chain::signer_fingerprints({*crypto::b64(pki().trust_list.leaf_b64()),
                                          *crypto::b64(pki().intermediate_b64()), *crypto::b64(pki().root_b64())});
  ASSERT_EQ(path.size(), 6u);
  auto revoked = state;
  revoked.revocations = {{"key", path[3], 0, "intermediate key lost"}};
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(good, revoked)),
            "TRUST_LIST_REJECTED: SIGNER_REVOKED: signer " + path[3] + " is revoked: intermediate key lost");
  // An artefact revocation of the same digest does not touch signers.
  revoked.revocations = {{"artifact", path[3], 0, "x"}};
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(good, revoked)), "");
}

// The chain may lean on the list's own intermediates and on those of the
// effective list.
TEST(TrustList, IntermediatesFromTheListAndTheEffectiveList) {
  auto leaf_only = [&](const fx::TrustListSpec& spec) {
    return must(fx::sign_envelope("vantrel.trust_list.v1", fx::trust_list_payload(spec), pki().trust_list,
                                  std::vector<std::string>{pki().trust_list.leaf_b64()}));
  };
  auto state = pki().state();
  EXPECT_EQ(inner_code_of(trust_list::verify_trust_list_envelope(leaf_only(spec()), state).error()),
            Code::UntrustedSigner);
  auto own = spec();
  own.intermediates = {pki().intermediate_b64()};
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(leaf_only(own), state)), "");
  state.trust_list = with_intermediates({pki().intermediate_b64()});
  EXPECT_EQ(outcome(trust_list::accept_trust_list(leaf_only(spec(2)), state, 1, fx::now_secs())), "");
}

TEST(TrustList, AcceptanceChecksTheChainNowAndTheVersion) {
  const auto state = pki().state();
  struct Case {
    std::int64_t current;
    std::int64_t version;
    std::string expected;
  };
  Case cases[] = {
      {5, 5, "TRUST_LIST_REJECTED: VERSION_NOT_NEWER: trust list v5 is not newer than v5"},
      {5, 4, "TRUST_LIST_REJECTED: VERSION_NOT_NEWER: trust list v4 is not newer than v5"},
      {5, 6, ""},
      {0, 1, ""},
      {5, 0, "TRUST_LIST_REJECTED: MALFORMED: trust_list_version must be >= 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto envelope = must(fx::signed_trust_list(spec(c.version), pki().trust_list));
    auto r = trust_list::accept_trust_list(envelope, state, c.current, fx::now_secs());
    EXPECT_EQ(outcome(r), c.expected);
    if (r) {
      EXPECT_EQ(r->trust_list_version, c.version);
    }
  }

  // A verification failure comes back as it is, not rejected twice.
  auto by_release = must(fx::signed_trust_list(spec(9), pki().release));
  auto r = trust_list::accept_trust_list(by_release, state, 1, fx::now_secs());
  EXPECT_EQ(code_of(r.error()), Code::TrustListRejected);
  EXPECT_EQ(inner_code_of(r.error()), Code::UntrustedSigner);
}

// A signer that expired after the list was issued: the list stays verifiable
// (history), but is not accepted as a new list.
TEST(TrustList, SignerExpiredSinceIssue) {
  const auto& old = old_maker();
  auto envelope = must(fx::signed_trust_list(spec(2, now() - 2 * kDay), old.expired_signer));
  EXPECT_EQ(outcome(trust_list::verify_trust_list_envelope(envelope, old.state())), "");

  auto r = trust_list::accept_trust_list(envelope, old.state(), 1, fx::now_secs());
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), Code::TrustListRejected);
  EXPECT_EQ(inner_code_of(r.error()), Code::SignerExpired);
  EXPECT_TRUE(r.error().message().starts_with("TRUST_LIST_REJECTED: SIGNER_EXPIRED: signer chain: "))
      << r.error().message();

  // Issued before the signer's validity began: refused at verification.
  auto too_early = must(fx::signed_trust_list(spec(2, now() - 4 * kDay), old.expired_signer));
  EXPECT_EQ(inner_code_of(trust_list::verify_trust_list_envelope(too_early, old.state()).error()), Code::SignerExpired);
}

TEST(TrustList, EnvelopeVersionReadsWithoutVerifying) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> version;
  };
  Case cases[] = {
      {R"({"trust_list_version":7})", 7},
      {R"({"trust_list_version":-3,"vendors":"not checked"})", -3},
      {R"({"trust_list_version":9223372036854775807})", INT64_MAX},
      {R"({"trust_list_version":9223372036854775808})", std::nullopt},
      {R"({"trust_list_version":1,"trust_list_version":2})", 2},
      {R"({"trust_list_version":"7"})", std::nullopt},
      {R"({"trust_list_version":7.5})", std::nullopt},
      {R"({"trust_list_version":7.0})", std::nullopt},
      {R"({"version":7})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"({"trust_list_version":7} {})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    wire::Envelope e{"anything", zorvik::base64_encode(c.payload), "", {}};
    EXPECT_EQ(trust_list::envelope_version(e), c.version);
  }
  // The payload's base64 is read strictly.
  EXPECT_EQ(trust_list::envelope_version({"t", zorvik::base64_encode(R"({"trust_list_version":7})") + "\n", "", {}}),
            std::nullopt);
}

TEST(TrustList, Freshness) {
  const std::uint64_t expiry = 1'900'000'000;
  wire::TrustList v3;
  v3.trust_list_version = 3;
  v3.issued_at = fx::utc_text(expiry - kDay);
  v3.expires_at = fx::utc_text(expiry);
  wire::TrustList broken = v3;
  broken.expires_at = "soon";
  struct Case {
    const wire::TrustList* list;
    std::int64_t min;
    std::uint64_t now;
    std::string expected;
  };
  const std::string expired = "TRUST_LIST_EXPIRED: effective trust list v3 expired at " + v3.expires_at;
  Case cases[] = {
      {nullptr, 0, expiry - 10, "TRUST_LIST_STALE: effective trust list is below v0"},
      {&v3, 3, expiry - 1, ""},
      {&v3, -1, expiry - 1, ""},
      {&v3, 4, expiry - 1, "TRUST_LIST_STALE: effective trust list is below v4"},
      {&v3, 4, expiry + 1, "TRUST_LIST_STALE: effective trust list is below v4"},
      {&v3, 3, expiry, expired},
      {&v3, 0, expiry + 1, expired},
      {&broken, 0, 0, "MALFORMED: time \"soon\" is not RFC 3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto r = trust_list::check_trust_list_fresh(c.list, c.min, c.now);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected);
  }
}

}  // namespace
