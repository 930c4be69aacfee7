// The canonical JSON form of signed and hashed texts, and the release
// signer's signature a manifest carries in its own members.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "ota/manifest/signature.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace {

using namespace zorvik_agent::ota;
namespace fx = zorvik_agent::testing;
namespace zt = zorvik::testing;
using zorvik::Json;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik_agent::trust::codesign::Code;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const fx::MakerPki& pki() {
  static const auto p = must(fx::MakerPki::create("Manifest Test"));
  return p;
}

TEST(CanonicalJson, WritesTheSignedForm) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  Case cases[] = {
      // Members in byte order at every depth, white space gone; arrays keep order.
      {" { \"b\" : [ 3 , { \"z\" : 1 , \"a\" : 2 } ] ,\n\t\"a\" : { } , \"B\":[] } ",
       R"({"B":[],"a":{},"b":[3,{"a":2,"z":1}]})"},
      // Bytes, not code points or case: "Z" < "_" < "a" < "é" (0xC3 0xA9) < "€" (0xE2 ...).
      {R"({"€":1,"é":2,"a":3,"_":4,"Z":5,"ab":6,"":7})", R"({"":7,"Z":5,"_":4,"a":3,"ab":6,"é":2,"€":1})"},
      // A repeated member keeps its last value (and its sorted place).
      {R"({"k":1,"j":0,"k":{"x":2,"x":3}})", R"({"j":0,"k":{"x":3}})"},
      // Strings: only the quotation mark, backslash and controls are escaped.
      {R"(["\"\\\/","\b\f\n\r\t","\u0000\u0001\u001F\u007f","\u00e9\u20AC\ud83d\ude00","é/€"])",
       "[\"\\\"\\\\/\",\"\\b\\f\\n\\r\\t\",\"\\u0000\\u0001\\u001f\x7f\",\"é€😀\",\"é/€\"]"},
      // Integers plain; everything else shortest round-trip with ".0" kept.
      {"[0,-0,7,-12,9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[0,0,7,-12,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[1.50,1.0,1e2,1E+2,0.1,-2.5,1e-7,0.0001,0.00001,123.456e1,-0.0]",
       "[1.5,1.0,100.0,100.0,0.1,-2.5,1e-7,0.0001,0.00001,1234.56,-0.0]"},
      {"[1e15,1e16,1e21,1.5e300,18446744073709551616,123456789012345678901,5e-324]",
       "[1000000000000000.0,1e16,1e21,1.5e300,1.8446744073709552e19,1.2345678901234568e20,5e-324]"},
      {"[true,false,null,{\"n\":null}]", "[true,false,null,{\"n\":null}]"},
      {" \"top\" ", "\"top\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = manifest::canonical_json(c.text);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, c.canonical);
    EXPECT_EQ(must(manifest::canonical_json(*r)), *r);  // a fixed point
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "{", "[1] 2", "{\"a\":1,}", "\"\\ud800\"", "1e400", std::string(129, '[')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(manifest::canonical_json(bad));
  }
  EXPECT_TRUE(manifest::canonical_json(std::string(128, '[') + std::string(128, ']')));
}

Json sample_manifest() {
  return Json::parse(R"({
    "manifest_version": 1, "deployment_id": "d-1", "release_id": "r-1", "issued_at": "2026-05-01T00:00:00Z",
    "min_trust_list_version": 3,
    "components": [{"component_id": "c1", "name": "tool é/€\t", "position": 0, "depends_on": [],
      "steps": [{"step_id": "s1", "role": "install", "position": 0, "primitive": "run_process",
                 "params": {"program": "/bin/true", "args": ["-v", "\u0001"], "ratio": 1.5},
                 "timeout_secs": 60, "requires_reboot": false, "idempotency_key": "k1"}]}]
  })");
}

class ManifestSignature : public ::testing::Test {
 protected:
  const zorvik_agent::trust::codesign::state::CodesignState state = pki().state();
  const std::uint64_t now = fx::now_secs();
  const std::string signed_text = must(fx::sign_manifest(sample_manifest(), pki().release));

  zorvik::Status verify(std::string_view text) const { return manifest::verify_manifest(text, state, now); }
  // The signed manifest with a change made to its parsed form.
  std::string changed(const std::function<void(Json&)>& change) const {
    Json j = Json::parse(signed_text);
    change(j);
    return j.dump();
  }
};

TEST_F(ManifestSignature, TheSameManifestWrittenOtherwiseVerifies) {
  ASSERT_EQ(outcome(verify(signed_text)), "");
  const Json j = Json::parse(signed_text);
  // Members in reverse order, at every depth.
  std::function<zorvik::OrderedJson(const Json&)> reversed = [&](const Json& v) {
    if (v.is_object()) {
      zorvik::OrderedJson out = zorvik::OrderedJson::object();
      for (auto it = v.rbegin(); it != v.rend(); ++it) out[it.key()] = reversed(*it);
      return out;
    }
    if (v.is_array()) {
      zorvik::OrderedJson out = zorvik::OrderedJson::array();
      for (const auto& item : v) out.push_back(reversed(item));
      return out;
    }
    return zorvik::OrderedJson::parse(v.dump());
  };
  std::string one_fifty = signed_text;
  auto at = one_fifty.find("\"ratio\":1.5");
  ASSERT_NE(at, std::string::npos);
  one_fifty.replace(at, 11, "\"ratio\":1.50");
  std::string escaped = signed_text;
  at = escaped.find("tool é");
  ASSERT_NE(at, std::string::npos);
  escaped.replace(at, 7, "tool \\u00E9");

  for (const std::string& text : {reversed(j).dump(), j.dump(2), j.dump(4, '\t'), one_fifty, escaped}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(verify(text)), "");
  }
  // The signature's hex digits in upper case.
  EXPECT_EQ(outcome(verify(changed([](Json& m) { m["signature"] = upper(m["signature"].get<std::string>()); }))), "");
}

TEST_F(ManifestSignature, SignedBytesAreTheCanonicalForm) {
  // A manifest whose numbers the JSON library would write differently,
  // signed over the canonical text written out by hand.
  const std::string chain_json = Json(pki().release.chain).dump();
  const std::string canonical = R"({"big":1e21,"n":100.0,"s":"a\u001fb\tc/é","signer_chain":)" + chain_json + "}";
  const std::string signature = zorvik::hex_lower(
      must(zt::sign(pki().release.key_pem, zorvik_agent::trust::codesign::crypto::sha256(canonical))));
  const std::string members = R"("s": "a\u001Fb\u0009c\/\u00e9", "n": 1e2,
      "signer_chain": )" + chain_json +
                              R"(, "big": 1000000000000000000000 })";
  EXPECT_EQ(must(manifest::canonical_json("{" + members)), canonical);
  EXPECT_EQ(outcome(verify(R"({ "signature": ")" + signature + "\", " + members)), "");

  // `signature` first in byte order, or with only `signer_chain` beside it.
  for (const Json& m : {Json{{"z", 1}, {"zz", {{"signature", "inner, kept"}}}}, Json::object()}) {
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(outcome(verify(must(fx::sign_manifest(m, pki().release)))), "");
  }
}

TEST_F(ManifestSignature, Refusals) {
  const std::string not_object = "SIGNATURE_INVALID: manifest is not a JSON object";
  const std::string not_signed = "VANTREL_SIGNATURE_MISSING: manifest is not signed";
  const std::string no_chain = "VANTREL_SIGNATURE_MISSING: manifest has no signer_chain";
  const std::string does_not_verify = "SIGNATURE_INVALID: signature does not verify";
  const std::string not_hex = "SIGNATURE_INVALID: signature is not hex";
  const std::string sig = Json::parse(signed_text)["signature"];
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  Case cases[] = {
      {"array", "[" + signed_text + "]", not_object},
      {"trailing text", signed_text + " {}", not_object},
      {"not JSON", "{\"signature\":", not_object},
      {"empty", "", not_object},
      {"signature absent", changed([](Json& m) { m.erase("signature"); }), not_signed},
      {"signature empty", changed([](Json& m) { m["signature"] = ""; }), not_signed},
      {"signature a number", changed([](Json& m) { m["signature"] = 3045; }), not_signed},
      {"signature null", changed([](Json& m) { m["signature"] = nullptr; }), not_signed},
      {"signer_chain absent", changed([](Json& m) { m.erase("signer_chain"); }), no_chain},
      {"signer_chain a string", changed([](Json& m) { m["signer_chain"] = m["signer_chain"][0]; }), no_chain},
      {"signer_chain empty", changed([](Json& m) { m["signer_chain"] = Json::array(); }), no_chain},
      {"signer_chain with a number", changed([](Json& m) { m["signer_chain"].push_back(1); }), no_chain},
      // The chain is covered by the signature: one more (valid) certificate breaks it.
      {"signer_chain changed", changed([](Json& m) { m["signer_chain"].push_back(pki().root_b64()); }),
       does_not_verify},
      {"member changed", changed([](Json& m) { m["release_id"] = "r-2"; }), does_not_verify},
      {"member added", changed([](Json& m) { m["note"] = nullptr; }), does_not_verify},
      {"number type changed", changed([](Json& m) { m["manifest_version"] = 1.0; }), does_not_verify},
      {"signature odd length", changed([&](Json& m) { m["signature"] = sig.substr(1); }), not_hex},
      {"signature with blanks", changed([&](Json& m) { m["signature"] = " " + sig; }), not_hex},
      {"signature of other bytes", changed([&](Json& m) { m["signature"] = "3006020101020101"; }), does_not_verify},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.text);
    EXPECT_EQ(outcome(r), c.expected);
    if (!r) {
      EXPECT_EQ(zorvik_agent::trust::codesign::inner_code_of(r.error()), std::nullopt);
    }
  }
}

// A repeated member counts with its last value, as the signer's JSON reader
// takes it; the strict record reader refuses such a manifest later.
TEST_F(ManifestSignature, RepeatedMembersCountWithTheirLastValue) {
  const std::string body = signed_text.substr(1);
  EXPECT_EQ(outcome(verify(R"({"release_id":"forged","signature":"00",)" + body)), "");
  EXPECT_EQ(outcome(verify(signed_text.substr(0, signed_text.size() - 1) + R"(,"release_id":"forged"})")),
            "SIGNATURE_INVALID: signature does not verify");
  EXPECT_EQ(outcome(verify(signed_text.substr(0, signed_text.size() - 1) + R"(,"signature":7})")),
            "VANTREL_SIGNATURE_MISSING: manifest is not signed");
}

TEST_F(ManifestSignature, SignerChain) {
  // Signed by the trust-list signer: not a release signer.
  auto by_list_signer = must(fx::sign_manifest(sample_manifest(), pki().trust_list));
  auto r = verify(by_list_signer);
  EXPECT_EQ(outcome(r), "UNTRUSTED_SIGNER: signer \"Manifest Test Trust List Signer\" is not a vantrel-release-signer");

  // The leaf alone: the intermediate may come from the effective trust list.
  Json leaf_only = sample_manifest();
  leaf_only["signer_chain"] = {pki().release.leaf_b64()};
  const std::string text = must(fx::sign_manifest(leaf_only, pki().release));
  EXPECT_EQ(zorvik_agent::trust::codesign::code_of(verify(text).error()), Code::UntrustedSigner);
  auto with_list = state;
  with_list.trust_list.emplace().intermediates = {pki().intermediate_b64()};
  EXPECT_EQ(outcome(manifest::verify_manifest(text, with_list, now)), "");

  // Another maker's chain is not anchored here.
  static const auto other = must(fx::MakerPki::create("Other Maker"));
  EXPECT_EQ(
      zorvik_agent::trust::codesign::code_of(verify(must(fx::sign_manifest(sample_manifest(), other.release))).error()),
      Code::UntrustedSigner);

  // Checked at `now`: after the leaf's end it has expired.
  EXPECT_EQ(zorvik_agent::trust::codesign::code_of(
                manifest::verify_manifest(signed_text, state, now + 2 * 365 * 86400).error()),
            Code::SignerExpired);
}

TEST_F(ManifestSignature, RevokedSigner) {
  std::vector<std::string> path;
  for (const auto& b : {pki().release.leaf_b64(), pki().intermediate_b64(), pki().root_b64()}) {
    path.push_back(*zorvik_agent::trust::codesign::crypto::b64(b));
  }
  auto fingerprints = zorvik_agent::trust::codesign::chain::signer_fingerprints(path);
  ASSERT_EQ(fingerprints.size(), 6u);
  for (std::size_t i : {0u, 1u, 4u}) {
    SCOPED_TRACE(i);
    auto revoked = state;
    revoked.revocations = {{"artifact", fingerprints[i], 0, "not a signer revocation"},
                           {i % 2 ? "key" : "certificate", fingerprints[i], 9, "lost"}};
    EXPECT_EQ(outcome(manifest::verify_manifest(signed_text, revoked, now)),
              "SIGNER_REVOKED: signer " + fingerprints[i] + " is revoked: lost");
  }
}

}  // namespace
