#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/base64.hpp"
#include "testing/json_round_trip.hpp"
#include "testing/test_pki.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"

using namespace zorvik_agent::trust::codesign;
using zorvik::testing::TestCa;

namespace {

// base64 of a PEM certificate's DER, as the records carry certificates.
std::string der_b64(const std::string& pem) {
  auto der = zorvik::testing::cert_der(pem);
  EXPECT_TRUE(der) << der.error().render();
  return der ? zorvik::base64_encode(*der) : std::string();
}

template <class R>
std::string refusal(const R& r) {
  if (r) return "(read)";
  EXPECT_EQ(code_of(r.error()), Code::Malformed) << r.error().render();
  return r.error().message();
}

}  // namespace

TEST(CodesignWire, EnvelopeReadingRules) {
  auto e = *wire::Envelope::from_json(R"({"payload_type":"t","payload":"cA==","signature":"ab","signer_chain":null})");
  EXPECT_TRUE(e.signer_chain.empty());
  EXPECT_EQ(e.to_json(), R"({"payload_type":"t","payload":"cA==","signature":"ab","signer_chain":[]})");
  // The array form, members in declaration order; unknown members ignored.
  EXPECT_EQ(*wire::Envelope::from_json(R"(["t","cA==","ab",["c1"]])"), (wire::Envelope{"t", "cA==", "ab", {"c1"}}));
  EXPECT_EQ(*wire::Envelope::from_json(R"({"x":{"y":1},"payload":"cA==","signature":"ab","payload_type":"t"})"),
            (wire::Envelope{"t", "cA==", "ab", {}}));

  EXPECT_EQ(refusal(wire::Envelope::from_json(R"({"payload_type":"t","payload":"cA=="})")),
            "MALFORMED: missing field `signature` at line 1 column 37");
  EXPECT_EQ(refusal(wire::Envelope::from_json(R"({"payload_type":"t","payload_type":"t"})")),
            "MALFORMED: duplicate field `payload_type` at line 1 column 21");
  EXPECT_EQ(refusal(wire::Envelope::from_json(R"({"payload_type":"t","payload":"p","signature":"s"} x)")),
            "MALFORMED: trailing characters at line 1 column 52");
}

TEST(CodesignWire, TrustListDefaultsAndRefusals) {
  auto t = *wire::TrustList::from_json(R"({"trust_list_version":9007199254740993,"issued_at":"2024-01-01T00:00:00Z",
      "vendors":[{"id":"acme","trust":[{"type":"key","public_key":"AA=="}]}],
      "revocations":[{"type":"key","sha256":"ab"}],"intermediates":null})");
  EXPECT_EQ(t.trust_list_version, 9007199254740993);  // 64-bit, not through a double
  EXPECT_EQ(t.expires_at, "");                        // read; verification refuses it later
  ASSERT_EQ(t.vendors.size(), 1u);
  EXPECT_EQ(t.vendors[0].display_name, "");
  EXPECT_EQ(t.vendors[0].trust[0], (wire::TrustEntry{"key", "", "", "", "AA==", ""}));
  EXPECT_EQ(t.revocations[0], (wire::Revocation{"key", "ab", 0, ""}));

  const std::pair<const char*, const char*> refused[] = {
      {R"({"trust_list_version":1,"issued_at":"x","vendors":[{"id":"a","display_name":null}]})",
       "MALFORMED: invalid type: null, expected a string at line 1 column 77"},
      {R"({"trust_list_version":1,"issued_at":"x","expires_at":null})",
       "MALFORMED: invalid type: null, expected a string at line 1 column 54"},
      {R"({"trust_list_version":1.0,"issued_at":"x"})",
       "MALFORMED: invalid type: floating point `1.0`, expected a 64-bit integer at line 1 column 23"},
      {R"({"issued_at":"x"})", "MALFORMED: missing field `trust_list_version` at line 1 column 17"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(refusal(wire::TrustList::from_json(text)), error) << text;
}

TEST(CodesignWire, BundleFromTextOrParsedValue) {
  const char* text = R"({"kind":"vantrel.trust_bundle","bridge":null,
      "trust_list":{"payload_type":"vantrel.trust_list.v1","payload":"e30=","signature":"00"},
      "anchor_statements":[["vantrel.anchor_statement.v1","e30=","01"]],"crls":null,"future":[1,2]})";
  auto from_text = *wire::TrustBundle::from_json(text);
  EXPECT_EQ(from_text.bridge, std::nullopt);
  ASSERT_TRUE(from_text.trust_list);
  EXPECT_EQ(from_text.trust_list->payload_type, "vantrel.trust_list.v1");
  EXPECT_EQ(from_text.anchor_statements.at(0).signature, "01");
  EXPECT_EQ(*wire::TrustBundle::from_value(*zorvik::parse_json_strict(text)), from_text);

  auto bad = zorvik::parse_json_strict(R"({"kind":"k","trust_list":{"payload_type":"t","payload":"p"}})");
  EXPECT_EQ(refusal(wire::TrustBundle::from_value(*bad)), "MALFORMED: missing field `signature`");
}

TEST(CodesignWire, InnerRecords) {
  auto snap = *wire::RevocationSnapshot::from_json(
      R"({"issued_at":"i","trust_list_version":3,"trust_list_sha256":"aa","trust_list_sha256s":["aa","bb"]})");
  EXPECT_EQ(snap, (wire::RevocationSnapshot{"i", 3, "aa", {"aa", "bb"}}));
  auto bridge = *wire::AnchorBridge::from_json(R"({"issued_at":"i","anchors":{"roots":["AA=="],"root_sequence":2}})");
  EXPECT_EQ(bridge.anchors, (wire::AnchorState{{"AA=="}, "", 2, 0}));
  EXPECT_EQ(refusal(wire::AnchorBridge::from_json(R"({"issued_at":"i","anchors":null})")),
            "MALFORMED: invalid type: null, expected AnchorState as an object at line 1 column 28");
  auto st =
      *wire::AnchorStatement::from_json(R"({"issued_at":"i","signer_role":"root","sequence":4,"add_roots":["AA=="]})");
  EXPECT_EQ(st, (wire::AnchorStatement{"i", "root", 4, {"AA=="}, {}, {}, "", false}));
  EXPECT_TRUE(wire::AnchorStatement::from_json(
                  R"({"issued_at":"i","signer_role":"recovery","sequence":1,"reset_root_sequence":true})")
                  ->reset_root_sequence);
}

TEST(CodesignWire, AttestationWriterLeavesOutEmptyMembers) {
  wire::Attestation a{1, "acme", "", "", "2024-01-01T00:00:00Z", "", {"3045", {}}, std::nullopt};
  EXPECT_EQ(
      a.to_json(),
      R"({"format":1,"publisher":"acme","signed_at":"2024-01-01T00:00:00Z","vantrel":{"signature":"3045","cert_chain":[]}})");
  EXPECT_EQ(*wire::Attestation::from_json(a.to_json()), a);

  a.node_domain = "files";
  a.merkle_root = "ab";
  a.publisher_verified_at = "2024-01-02T00:00:00Z";
  a.publisher_signature = wire::PublisherSignature{"acme", "ecdsa-p256-sha256", "3046", {}, ""};
  EXPECT_EQ(
      a.to_json(),
      R"({"format":1,"publisher":"acme","node_domain":"files","merkle_root":"ab","signed_at":"2024-01-01T00:00:00Z",)"
      R"("publisher_verified_at":"2024-01-02T00:00:00Z","vantrel":{"signature":"3045","cert_chain":[]},)"
      R"("publisher_signature":{"vendor":"acme","algorithm":"ecdsa-p256-sha256","signature":"3046"}})");
  a.publisher_signature->cert_chain = {"AA=="};
  a.publisher_signature->key_sha256 = "cd";
  EXPECT_TRUE(a.to_json().ends_with(R"("signature":"3046","cert_chain":["AA=="],"key_sha256":"cd"}})"));
  EXPECT_EQ(*wire::Attestation::from_json(a.to_json()), a);

  EXPECT_EQ(refusal(wire::Attestation::from_json(R"({"format":1,"publisher":"p","signed_at":"s"})")),
            "MALFORMED: missing field `vantrel` at line 1 column 44");
}

TEST(CodesignWire, SyntaxPredicates) {
  const std::string id63 = "a" + std::string(62, '9');
  const std::string domain128 = "a" + std::string(127, '_');
  const std::pair<std::string, bool> vendor_ids[] = {
      {"ab", true},   {"a1-b", true}, {id63, true},  {id63 + "x", false}, {"a", false},
      {"1ab", false}, {"-ab", false}, {"aB", false}, {"a_b", false},      {"", false},
  };
  for (const auto& [text, ok] : vendor_ids) EXPECT_EQ(wire::is_vendor_id(text), ok) << text;
  const std::pair<std::string, bool> domains[] = {
      {"f", true},   {"9.files-x_y", true}, {domain128, true}, {domain128 + "a", false}, {"-a", false},
      {".a", false}, {"_a", false},         {"Files", false},  {"a/b", false},           {"", false},
  };
  for (const auto& [text, ok] : domains) EXPECT_EQ(wire::is_domain(text), ok) << text;
  const std::pair<std::string, bool> times[] = {
      {"2024-01-01T00:00:00Z", true},  {"2024-13-45T99:99:99Z", true},  {"2024-01-01T00:00:00+00:00", false},
      {"2024-01-01 00:00:00Z", false}, {"2024-01-01T00:00:00z", false}, {"2024-1-01T00:00:00Z", false},
  };
  for (const auto& [text, ok] : times) EXPECT_EQ(wire::is_timestamp(text), ok) << text;
}

TEST(CodesignWire, AnchorStateValidation) {
  auto root = *TestCa::create("Root");
  auto recovery = *TestCa::create("Recovery");
  const std::string root_b64 = der_b64(root.cert_pem());
  const std::string leaf_b64 = der_b64(root.issue_client("leaf")->cert_pem);

  EXPECT_TRUE(wire::AnchorState::validate({{root_b64}, "", 0, 0}));  // an empty recovery is skipped
  EXPECT_TRUE(wire::AnchorState::validate({{root_b64}, der_b64(recovery.cert_pem()), 0, 0}));

  const std::pair<wire::AnchorState, std::string> refused[] = {
      {{{}, der_b64(recovery.cert_pem()), 0, 0}, "MALFORMED: anchors need at least one root"},
      {{{root_b64, leaf_b64}, "", 0, 0}, "MALFORMED: every anchor must be a CA certificate"},
      {{{root_b64}, zorvik::base64_encode("not a certificate"), 0, 0},
       "MALFORMED: every anchor must be a CA certificate"},
  };
  for (const auto& [state, error] : refused) {
    auto r = wire::AnchorState::validate(state);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(code_of(r.error()), Code::Malformed);
  }
  // A strict-base64 failure comes back as the decoder gave it.
  auto bad = wire::AnchorState::validate({{root_b64 + "\n"}, "", 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), crypto::b64(root_b64 + "\n").error().message());
}

TEST(CodesignWire, EachRecordReadsByItsTableAndRefusesRepeatsWrongNumbersAndMissingMembers) {
  using zorvik::testing::json_member_read_only;
  using zorvik::testing::json_member_round_trip;
  const std::string env = R"({"payload_type":"t","payload":"cA==","signature":"ab","signer_chain":["AA=="]})";
  const wire::Envelope envelope{"t", "cA==", "ab", {"AA=="}};
  const std::string vantrel = R"({"signature":"31","cert_chain":["AA=="]})";
  const std::string publisher =
      R"({"vendor":"acme","algorithm":"ecdsa-p256","signature":"3046","cert_chain":["AA=="],"key_sha256":"cd"})";
  const std::string anchors = R"({"roots":["AA=="],"recovery":"BB==","root_sequence":2,"recovery_sequence":3})";
  const wire::AnchorState anchor_state{{"AA=="}, "BB==", 2, 3};
  const std::string entry =
      R"({"type":"key","root_cert":"rc","subject_organization":"o","algorithm":"a","public_key":"pk","valid_until":"v"})";
  const wire::TrustEntry trust_entry{"key", "rc", "o", "a", "pk", "v"};
  const std::string vendor =
      R"({"id":"acme","display_name":"Acme","may_sign_domains":["files"],"trust":[)" + entry + "]}";
  const wire::Vendor vendor_record{"acme", "Acme", {"files"}, {trust_entry}};
  const std::string revocation = R"({"type":"artifact","sha256":"aa","effective_from_version":4,"reason":"r"})";
  const wire::Revocation revocation_record{"artifact", "aa", 4, "r"};

  zorvik::testing::check_json_records({
      json_member_round_trip<wire::Envelope>(
          "Envelope", env,
          {{R"({"payload_type":"t","payload":"a","payload":"b","signature":"s"})",
            "duplicate field `payload` at line 1 column 35"},
           {R"({"payload_type":"t","payload":1,"signature":"s"})",
            "invalid type: integer `1`, expected a string at line 1 column 31"},
           {R"({"payload_type":"t","payload":"p"})", "missing field `signature` at line 1 column 34"}}),
      json_member_round_trip<wire::VantrelSignature>(
          "VantrelSignature", vantrel,
          {{R"({"signature":"a","signature":"b"})", "duplicate field `signature` at line 1 column 18"},
           {R"({"signature":31})", "invalid type: integer `31`, expected a string at line 1 column 14"},
           {R"({"cert_chain":[]})", "missing field `signature` at line 1 column 17"}}),
      json_member_round_trip<wire::PublisherSignature>(
          "PublisherSignature", publisher,
          {{R"({"vendor":"a","vendor":"b","algorithm":"x","signature":"s"})",
            "duplicate field `vendor` at line 1 column 15"},
           {R"({"vendor":"a","algorithm":"x","signature":3046})",
            "invalid type: integer `3046`, expected a string at line 1 column 43"},
           {R"({"vendor":"a","signature":"s"})", "missing field `algorithm` at line 1 column 30"}}),
      json_member_round_trip<wire::Attestation>(
          "Attestation",
          R"({"format":1,"publisher":"acme","node_domain":"files","merkle_root":"mr","signed_at":"t",)"
          R"("publisher_verified_at":"pv","vantrel":)" +
              vantrel + R"(,"publisher_signature":)" + publisher + "}",
          {{R"({"format":1,"format":2,"publisher":"p","signed_at":"t","vantrel":{"signature":"s"}})",
            "duplicate field `format` at line 1 column 13"},
           {R"({"format":1.0,"publisher":"p","signed_at":"t","vantrel":{"signature":"s"}})",
            "invalid type: floating point `1.0`, expected a 64-bit integer at line 1 column 11"},
           {R"({"format":1,"publisher":"p","vantrel":{"signature":"s"}})",
            "missing field `signed_at` at line 1 column 56"}}),
      json_member_read_only<wire::AnchorState>(
          "AnchorState", anchors, anchor_state,
          {{R"({"roots":[],"roots":[]})", "duplicate field `roots` at line 1 column 13"},
           {R"({"roots":[],"root_sequence":2.5})",
            "invalid type: floating point `2.5`, expected a 64-bit integer at line 1 column 29"},
           {R"({"roots":[],"recovery":null})", "invalid type: null, expected a string at line 1 column 24"}}),
      json_member_read_only<wire::TrustBundle>(
          "TrustBundle",
          R"({"kind":"vantrel.trust_bundle","bridge":)" + env + R"(,"anchor_statements":[)" + env +
              R"(],"crls":["Cg=="],"crl_issuers":["Cw=="],"crl_issuer_history":[)" + env + R"(],"trust_lists":[)" +
              env + R"(],"trust_list":)" + env + R"(,"revocation_snapshot":)" + env + "}",
          wire::TrustBundle{"vantrel.trust_bundle",
                            envelope,
                            {envelope},
                            {"Cg=="},
                            {"Cw=="},
                            {envelope},
                            {envelope},
                            envelope,
                            envelope},
          {{R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 13"},
           {R"({"kind":"k","crls":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
           {R"({"crls":[]})", "missing field `kind` at line 1 column 11"}}),
      json_member_read_only<wire::TrustEntry>(
          "TrustEntry", entry, trust_entry,
          {{R"({"type":"key","type":"own_ca"})", "duplicate field `type` at line 1 column 15"},
           {R"({"type":"key","public_key":1})", "invalid type: integer `1`, expected a string at line 1 column 28"},
           {R"({"root_cert":"rc"})", "missing field `type` at line 1 column 18"}}),
      json_member_read_only<wire::Vendor>("Vendor", vendor, vendor_record,
                                          {{R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 11"},
                                           {R"({"id":"a","trust":[{"type":"key","algorithm":2}]})",
                                            "invalid type: integer `2`, expected a string at line 1 column 46"},
                                           {R"({"display_name":"A"})", "missing field `id` at line 1 column 20"}}),
      json_member_read_only<wire::Revocation>(
          "Revocation", revocation, revocation_record,
          {{R"({"type":"key","sha256":"a","sha256":"b"})", "duplicate field `sha256` at line 1 column 28"},
           {R"({"type":"key","sha256":"a","effective_from_version":4.0})",
            "invalid type: floating point `4.0`, expected a 64-bit integer at line 1 column 53"},
           {R"({"type":"key"})", "missing field `sha256` at line 1 column 14"}}),
      json_member_read_only<wire::TrustList>(
          "TrustList",
          R"({"trust_list_version":7,"issued_at":"i","expires_at":"e","vendors":[)" + vendor + R"(],"revocations":[)" +
              revocation + R"(],"intermediates":["AA=="]})",
          wire::TrustList{7, "i", "e", {vendor_record}, {revocation_record}, {"AA=="}},
          {{R"({"trust_list_version":7,"trust_list_version":8,"issued_at":"i"})",
            "duplicate field `trust_list_version` at line 1 column 25"},
           {R"({"trust_list_version":7.5,"issued_at":"i"})",
            "invalid type: floating point `7.5`, expected a 64-bit integer at line 1 column 23"},
           {R"({"trust_list_version":7})", "missing field `issued_at` at line 1 column 24"}}),
      json_member_read_only<wire::RevocationSnapshot>(
          "RevocationSnapshot",
          R"({"issued_at":"i","trust_list_version":7,"trust_list_sha256":"aa","trust_list_sha256s":["aa","bb"]})",
          wire::RevocationSnapshot{"i", 7, "aa", {"aa", "bb"}},
          {{R"({"issued_at":"i","issued_at":"j","trust_list_version":7,"trust_list_sha256":"aa"})",
            "duplicate field `issued_at` at line 1 column 18"},
           {R"({"issued_at":"i","trust_list_version":9223372036854775808,"trust_list_sha256":"aa"})",
            "invalid value: integer `9223372036854775808`, expected a 64-bit integer at line 1 column 39"},
           {R"({"issued_at":"i","trust_list_version":7})", "missing field `trust_list_sha256` at line 1 column 40"}}),
      json_member_read_only<wire::AnchorBridge>(
          "AnchorBridge", R"({"issued_at":"i","anchors":)" + anchors + "}", wire::AnchorBridge{"i", anchor_state},
          {{R"({"issued_at":"i","issued_at":"j","anchors":{}})", "duplicate field `issued_at` at line 1 column 18"},
           {R"({"issued_at":"i","anchors":{"recovery_sequence":1.5}})",
            "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 49"},
           {R"({"issued_at":"i"})", "missing field `anchors` at line 1 column 17"}}),
      json_member_read_only<wire::AnchorStatement>(
          "AnchorStatement",
          R"({"issued_at":"i","signer_role":"root","sequence":3,"add_roots":["AA=="],"set_roots":["BB=="],)"
          R"("remove_roots":["cc"],"set_recovery":"DD==","reset_root_sequence":true})",
          wire::AnchorStatement{"i", "root", 3, {"AA=="}, {"BB=="}, {"cc"}, "DD==", true},
          {{R"({"issued_at":"i","signer_role":"root","signer_role":"recovery","sequence":3})",
            "duplicate field `signer_role` at line 1 column 39"},
           {R"({"issued_at":"i","signer_role":"root","sequence":3.0})",
            "invalid type: floating point `3.0`, expected a 64-bit integer at line 1 column 50"},
           {R"({"issued_at":"i","signer_role":"root"})", "missing field `sequence` at line 1 column 38"}}),
  });
}
