// Manifest bytes to a trusted record: screening, both signature methods and
// the manifest hash. Organisation-key signatures are made by a test signer over
// the SHA-256 of the compact sorted form that the JSON library writes, so the
// agent's canonical writer is checked against an independent one;
// certificate-chain manifests come from the maker PKI of the code-signing
// test support.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "ota/manifest/parse.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/error.hpp"

namespace {

using namespace zorvik_agent::ota::manifest;
using zorvik::Json;
using zorvik::testing::must;
using zorvik::testing::TestSigner;
using zorvik_agent::trust::codesign::as_str;
using zorvik_agent::trust::codesign::Code;
using zorvik_agent::trust::codesign::code_of;
using zorvik_agent::trust::codesign::state::CodesignState;
using zorvik_agent::trust::signing::TrustKey;
using zorvik_agent::trust::signing::TrustSet;
namespace fx = zorvik_agent::testing;

// "(ok)" on success, else the whole error on one line.
template <class T>
std::string outcome(const zorvik::Result<T>& r) {
  return r ? std::string("(ok)") : r.error().render();
}

// A run_process step with an environment and arguments, a place_file step
// whose directory holds a solidus, and a member the record ignores (covered
// by the organisation-key signature only).
Json base() {
  return Json::parse(R"({
    "manifest_version": 1, "deployment_id": "d1", "release_id": "r1", "issued_at": "2024-05-01T00:00:00Z",
    "x_rollout": {"ratio": 1.5, "note": "tab\there"},
    "components": [{
      "component_id": "c1", "name": "tool", "position": 0, "depends_on": [], "conditions": [],
      "steps": [
        {"step_id": "s1", "role": "install", "position": 0, "primitive": "run_process",
         "params": {"program": "/usr/bin/tool", "args": ["--b", "--a"], "env": {"B": "2", "A": "1"}},
         "timeout_secs": 60, "requires_reboot": false, "idempotency_key": "k1"},
        {"step_id": "s2", "role": "install", "position": 1, "primitive": "place_file",
         "params": {}, "timeout_secs": 60, "requires_reboot": false, "idempotency_key": "k2",
         "place_file": {"dest_dir": "/opt/tools"}}]
    }]
  })");
}

Json& step(Json& m, std::size_t component, std::size_t index) {
  return m["components"][component]["steps"][index];
}

// Compact JSON with every object's members in reverse byte order.
std::string reversed(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.crbegin(); it != v.crend(); ++it) {
      if (out.size() > 1) out += ',';
      out += Json(it.key()).dump() + ':' + reversed(it.value());
    }
    return out + '}';
  }
  if (v.is_array()) {
    std::string out = "[";
    for (const auto& item : v) {
      if (out.size() > 1) out += ',';
      out += reversed(item);
    }
    return out + ']';
  }
  return v.dump();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string hash_of(const std::string& text) {
  return must(manifest_hash(must(parse_manifest(text))));
}

class OrgKeyManifest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new TestSigner(must(TestSigner::generate()));
    stranger_ = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete stranger_;
  }

  // The document with `signature` over its compact sorted form without it.
  static std::string sign(Json doc, const TestSigner& by = *platform_) {
    doc.erase("signature");
    doc["signature"] = must(by.sign_digest_hex(TestSigner::digest(doc.dump())));
    return doc.dump();
  }

  static TrustSet trust(bool active = true) {
    TrustSet t;
    t.keys.push_back(TrustKey{.key_id = "k-platform",
                              .fingerprint = platform_->fingerprint(),
                              .algorithm = "ecdsa-p256",
                              .pem = platform_->public_key_pem(),
                              .role = "platform",
                              .continuity_sig = std::nullopt,
                              .expires_at = std::nullopt,
                              .active = active});
    return t;
  }

  static inline TestSigner* platform_ = nullptr;
  static inline TestSigner* stranger_ = nullptr;
};

TEST_F(OrgKeyManifest, ASignatureIsRequired) {
  auto with_signature = [](Json signature) {
    Json m = base();
    m["signature"] = std::move(signature);
    return m.dump();
  };
  Json nested = base();
  nested["components"][0]["signature"] = must(platform_->sign_digest_hex(TestSigner::digest(nested.dump())));
  std::string repeated = with_signature(must(platform_->sign_digest_hex(TestSigner::digest(base().dump()))));
  repeated.insert(repeated.size() - 1, R"(,"signature":5)");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"three blanks", with_signature("   ")},
      {"empty", with_signature("")},
      {"a number", with_signature(5)},
      {"null", with_signature(nullptr)},
      {"absent", base().dump()},
      {"only deeper in the document", nested.dump()},
      {"a top-level array", Json::array({base()}).dump()},
      {"repeated, the later a number", repeated},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(outcome(parse_and_verify(text, trust())), "manifest signature is required") << name;
  }
  EXPECT_TRUE(outcome(parse_manifest(Json::array({base()}).dump())).starts_with("parse manifest JSON: invalid type"));
}

TEST_F(OrgKeyManifest, TheSameDocumentWrittenOtherwiseKeepsItsSignature) {
  const std::string signed_text = sign(base());
  const Manifest expected = must(parse_manifest(signed_text));
  ASSERT_NE(signed_text.find("/opt/tools"), std::string::npos);
  ASSERT_NE(signed_text.find(":1.5}"), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"as signed", signed_text},
      {"indented", Json::parse(signed_text).dump(2)},
      {"members reversed", reversed(Json::parse(signed_text))},
      {"escaped solidus", replace_all(signed_text, "/", "\\/")},
      {"1.50 for 1.5", replace_all(signed_text, ":1.5}", ":1.50}")},
      {"white space around", " \n" + signed_text + "\t\r\n "},
  };
  for (const auto& [name, text] : cases) {
    if (name != "as signed") {
      ASSERT_NE(text, signed_text) << name;
    }
    auto m = parse_and_verify(text, trust());
    ASSERT_TRUE(m) << name << ": " << m.error().render();
    EXPECT_EQ(*m, expected) << name;
  }
}

TEST_F(OrgKeyManifest, AnyOtherChangeBreaksTheSignature) {
  const Json signed_doc = Json::parse(sign(base()));
  Json extra_top = signed_doc;
  extra_top["x_note"] = true;
  Json extra_in_step = signed_doc;
  step(extra_in_step, 0, 0)["x_note"] = true;
  Json ignored_value = signed_doc;
  ignored_value["x_rollout"]["ratio"] = 2.5;
  Json record_value = signed_doc;
  record_value["release_id"] = "r2";
  Json other_key = Json::parse(sign(base(), *stranger_));

  const std::vector<std::tuple<std::string, Json, bool>> cases = {
      // name, document, same manifest hash as the signed one
      {"member added at the top", extra_top, true},
      {"member added in a step", extra_in_step, true},
      {"ignored member's value", ignored_value, true},
      {"record member's value", record_value, false},
      {"signed by a key the set does not hold", other_key, true},
  };
  const std::string signed_hash = hash_of(signed_doc.dump());
  for (const auto& [name, doc, same_hash] : cases) {
    EXPECT_EQ(outcome(parse_and_verify(doc.dump(), trust())),
              "manifest signature verification failed: signature verification failed")
        << name;
    EXPECT_EQ(hash_of(doc.dump()) == signed_hash, same_hash) << name;
  }

  EXPECT_EQ(outcome(parse_and_verify(signed_doc.dump(), trust(/*active=*/false))),
            "manifest signature verification failed: no active trust keys for role platform");
}

TEST_F(OrgKeyManifest, VersionsAboveOneFailAfterTheSignatureCheck) {
  for (int version : {1, 0, -3}) {
    Json m = base();
    m["manifest_version"] = version;
    EXPECT_EQ(outcome(parse_and_verify(sign(m), trust())), "(ok)") << version;
  }
  Json v2 = base();
  v2["manifest_version"] = 2;
  const std::string text = sign(v2);
  EXPECT_EQ(outcome(parse_and_verify(text, trust())),
            "unsupported_manifest_version: manifest carries manifest_version 2 but this agent supports up to 1");
  // Signed by a key the set does not hold, the same text fails on its signature first.
  EXPECT_TRUE(outcome(parse_and_verify(sign(v2, *stranger_), trust())).starts_with("manifest signature verification"));
}

// The signed forms read a repeated member as its last value; the record
// reader refuses it. Such a document passes its signature and fails parsing.
TEST_F(OrgKeyManifest, ARepeatedMemberPassesTheSignatureAndFailsParsing) {
  const std::string signed_text = sign(base());
  const std::string repeated =
      replace_all(signed_text, R"("release_id":"r1")", R"("release_id":"r0","release_id":"r1")");
  ASSERT_NE(repeated, signed_text);
  const std::string got = outcome(parse_and_verify(repeated, trust()));
  EXPECT_TRUE(got.starts_with("parse manifest JSON: duplicate field `release_id` at line 1 column")) << got;

  // Every top-level signature member leaves the signed form; the later one is checked.
  std::string two_signatures = signed_text;
  two_signatures.insert(1, R"("signature":"3045",)");
  const std::string got_two = outcome(parse_and_verify(two_signatures, trust()));
  EXPECT_TRUE(got_two.starts_with("parse manifest JSON: duplicate field `signature`")) << got_two;

  // Had the first value won, the signature would not verify.
  const std::string first_wins =
      replace_all(signed_text, R"("release_id":"r1")", R"("release_id":"r1","release_id":"r0")");
  EXPECT_EQ(outcome(parse_and_verify(first_wins, trust())),
            "manifest signature verification failed: signature verification failed");
}

// Callers branch on the refusal's code, not its text: a step named after the
// version refusal is still refused for its removed member. A document read
// once (ManifestDocument) is judged exactly as its bytes are.
TEST_F(OrgKeyManifest, EveryRefusalCarriesItsCode) {
  Json v2 = base();
  v2["manifest_version"] = 2;
  Json dest_path = base();
  step(dest_path, 0, 1)["step_id"] = "unsupported_manifest_version";
  step(dest_path, 0, 1)["place_file"]["dest_path"] = "/opt/tools/tool";
  Json no_release = base();
  no_release.erase("release_id");

  const std::vector<std::tuple<std::string, std::string, VerifyCode>> cases = {
      {"not JSON", "{\"manifest_version\":", VerifyCode::Malformed},
      {"no signature", base().dump(), VerifyCode::SignatureRequired},
      {"a key the set does not hold", sign(base(), *stranger_), VerifyCode::SignatureInvalid},
      {"manifest_version 2", sign(v2), VerifyCode::UnsupportedVersion},
      {"dest_path", sign(dest_path), VerifyCode::RemovedDestPath},
      {"release_id missing", sign(no_release), VerifyCode::Malformed},
  };
  for (const auto& [name, text, code] : cases) {
    auto r = parse_and_verify(text, trust());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(verify_code_of(r.error()), code) << name << ": " << r.error().render();
    EXPECT_FALSE(code_of(r.error())) << name;

    auto once = verify(ManifestDocument::parse(text), trust());
    ASSERT_FALSE(once) << name;
    EXPECT_EQ(once.error().render(), r.error().render()) << name;
    EXPECT_EQ(verify_code_of(once.error()), code) << name;
  }
  EXPECT_EQ(verify_code_of(zorvik::Error("unsupported_manifest_version: text alone")), std::nullopt);
}

TEST(ManifestParse, PlaceFileDestPathIsRefusedUnlessNull) {
  const std::string message =
      "unsupported_place_file_dest_path: step {} carries the removed place_file `dest_path` key; re-author the plan "
      "with `dest_dir` — a DIRECTORY, the file name comes from artifact.file_name";
  auto with = [](auto&& edit) {
    Json m = base();
    m["components"].push_back(m["components"][0]);
    m["components"][1]["component_id"] = "c2";
    step(m, 1, 0)["step_id"] = "s3";
    step(m, 1, 1)["step_id"] = "s4";
    edit(m);
    return m.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", with([](Json& m) { step(m, 0, 1)["place_file"]["dest_path"] = nullptr; }), "(ok)"},
      {"a text", with([](Json& m) { step(m, 0, 1)["place_file"]["dest_path"] = "/opt/tools/x"; }),
       fmt::format(fmt::runtime(message), "s2")},
      {"an empty object", with([](Json& m) { step(m, 1, 1)["place_file"]["dest_path"] = Json::object(); }),
       fmt::format(fmt::runtime(message), "s4")},
      {"false", with([](Json& m) { step(m, 1, 1)["place_file"]["dest_path"] = false; }),
       fmt::format(fmt::runtime(message), "s4")},
      // Component order comes before step order: c1's later step is named,
      // not c2's earlier one.
      {"two steps", with([](Json& m) {
         step(m, 1, 0)["place_file"] = Json{{"dest_path", "/a"}};
         step(m, 0, 1)["place_file"]["dest_path"] = "/b";
       }),
       fmt::format(fmt::runtime(message), "s2")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_manifest(c.text)), c.expected) << c.name;
}

TEST_F(OrgKeyManifest, TextAfterTheDocumentIsRefusedByEveryPath) {
  const std::string signed_text = sign(base());
  for (const std::string tail : {"x", "{}", "\n}", " 0"}) {
    const std::string text = signed_text + tail;
    const std::string parsed = outcome(parse_manifest(text));
    EXPECT_TRUE(parsed.starts_with("parse manifest JSON: trailing characters at line")) << parsed;
    const std::string verified = outcome(parse_and_verify(text, trust()));
    EXPECT_TRUE(verified.starts_with("parse manifest wire: trailing characters at line")) << verified;
  }
}

TEST(ManifestHash, CanonicalRecordForm) {
  const std::string h = must(manifest_hash(must(parse_manifest(base().dump()))));
  // The record written back in declaration order with its defaults; the
  // environment in name order, arguments in their own order.
  const std::string canonical =
      R"({"manifest_version":1,"deployment_id":"d1","release_id":"r1","issued_at":"2024-05-01T00:00:00Z",)"
      R"("components":[{"component_id":"c1","name":"tool","position":0,"depends_on":[],"conditions":[],)"
      R"("provides":null,"confirm_within_secs":null,"steps":[{"step_id":"s1","role":"install","position":0,)"
      R"("primitive":"run_process","artifact":null,"params":{"program":"/usr/bin/tool","args":["--b","--a"],)"
      R"("env":{"A":"1","B":"2"}},"timeout_secs":60,"requires_reboot":false,"failure_policy":null,)"
      R"("remediation_step_id":null,"rollback":null,"idempotency_key":"k1"},{"step_id":"s2","role":"install",)"
      R"("position":1,"primitive":"place_file","artifact":null,"params":{"args":[],"env":{}},"timeout_secs":60,)"
      R"("requires_reboot":false,"failure_policy":null,"remediation_step_id":null,"rollback":null,)"
      R"("idempotency_key":"k2","place_file":{"dest_dir":"/opt/tools","overwrite":true,"register_node":false}}]}]})";
  EXPECT_EQ(h, zorvik_agent::trust::codesign::crypto::sha256(canonical));

  const std::string base_hash = hash_of(base().dump());
  struct Case {
    std::string name;
    void (*edit)(Json&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"overwrite true", [](Json& m) { step(m, 0, 1)["place_file"]["overwrite"] = true; }, true},
      {"overwrite false", [](Json& m) { step(m, 0, 1)["place_file"]["overwrite"] = false; }, false},
      {"register_node false", [](Json& m) { step(m, 0, 1)["place_file"]["register_node"] = false; }, true},
      {"a signature", [](Json& m) { m["signature"] = "3045"; }, true},
      {"clears_provides empty", [](Json& m) { m["components"][0]["clears_provides"] = Json::array(); }, true},
      {"provides null", [](Json& m) { m["components"][0]["provides"] = nullptr; }, true},
      {"arguments swapped",
       [](Json& m) {
         step(m, 0, 0)["params"]["args"] = {"--a", "--b"};
       },
       false},
      {"an empty module args object", [](Json& m) { step(m, 0, 0)["args"] = Json::object(); }, false},
  };
  for (const auto& c : cases) {
    Json m = base();
    c.edit(m);
    EXPECT_EQ(hash_of(m.dump()) == base_hash, c.same) << c.name;
  }

  // Environment names and raw JSON members are written sorted, numbers by
  // value: the text's order and spelling do not matter.
  Json ordered = base();
  step(ordered, 0, 0)["args"] = {{"b", {{"y", 1}, {"x", 1.5}}}, {"a", "/"}};
  const std::string text = ordered.dump();
  const std::string respelled = replace_all(reversed(ordered), "1.5", "1.50");
  ASSERT_NE(respelled.find(R"("B":"2","A":"1")"), std::string::npos);
  EXPECT_EQ(hash_of(respelled), hash_of(text));
}

TEST(StepExitCode, SuccessByTheStepsLists) {
  using Codes = std::optional<std::vector<std::int32_t>>;
  struct Case {
    std::string name;
    Codes success;
    Codes failure;
    std::vector<std::int32_t> successes;
    std::vector<std::int32_t> failures;
  };
  const std::vector<Case> cases = {
      {"neither list", std::nullopt, std::nullopt, {0}, {1, -1, 255}},
      {"failure list empty", std::nullopt, std::vector<std::int32_t>{}, {0, 1, -1, 255}, {}},
      {"success list empty", std::vector<std::int32_t>{}, std::nullopt, {}, {0, 1, -1}},
      {"success list", std::vector<std::int32_t>{0, 3010}, std::nullopt, {0, 3010}, {1, 3011}},
      {"failure list", std::nullopt, std::vector<std::int32_t>{1, 2}, {0, 3, -1}, {1, 2}},
      {"failure list decides alone", std::vector<std::int32_t>{0}, std::vector<std::int32_t>{2}, {0, 1}, {2}},
      {"both empty", std::vector<std::int32_t>{}, std::vector<std::int32_t>{}, {0, 7}, {}},
  };
  for (const auto& c : cases) {
    Step s;
    s.success_exit_codes = c.success;
    s.failure_exit_codes = c.failure;
    for (auto code : c.successes) EXPECT_TRUE(s.exit_code_success(code)) << c.name << " " << code;
    for (auto code : c.failures) EXPECT_FALSE(s.exit_code_success(code)) << c.name << " " << code;
  }
  // As read from a manifest: an empty failure list is given, not absent.
  Json m = base();
  step(m, 0, 0)["failure_exit_codes"] = Json::array();
  EXPECT_TRUE(must(parse_manifest(m.dump())).components[0].steps[0].exit_code_success(42));
}

// With a code-signing state the certificate chain decides; the organisation
// key is not consulted.
class ChainManifest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new fx::MakerPki(must(fx::MakerPki::create())); }
  static void TearDownTestSuite() { delete pki_; }

  static TrustSet trust() {
    TrustSet t;
    t.keys.push_back(fx::platform_key_for(pki_->release));
    t.codesign = std::make_shared<const CodesignState>(pki_->state());
    return t;
  }
  // Signed as the organisation signs: over the sorted form without signature.
  static std::string org_signed(Json doc) {
    auto signer = must(TestSigner::from_key(pki_->release.key_pem));
    doc.erase("signature");
    doc["signature"] = must(signer.sign_digest_hex(TestSigner::digest(doc.dump())));
    return doc.dump();
  }

  static inline fx::MakerPki* pki_ = nullptr;
};

TEST_F(ChainManifest, VerifiesThenParses) {
  const std::string text = must(fx::sign_manifest(base(), pki_->release));
  auto m = parse_and_verify(text, trust());
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(*m, must(parse_manifest(text)));

  Json v2 = base();
  v2["manifest_version"] = 2;
  EXPECT_EQ(outcome(parse_and_verify(must(fx::sign_manifest(v2, pki_->release)), trust())),
            "unsupported_manifest_version: manifest carries manifest_version 2 but this agent supports up to 1");
}

TEST_F(ChainManifest, VerdictsTravelWithTheirCode) {
  const std::string org_only = org_signed(base());
  TrustSet without_state = trust();
  without_state.codesign.reset();
  ASSERT_EQ(outcome(parse_and_verify(org_only, without_state)), "(ok)");

  struct Case {
    std::string name;
    std::string text;
    Code code;
    std::string message;
  };
  const std::string chain_signed = must(fx::sign_manifest(base(), pki_->release));
  const std::vector<Case> cases = {
      {"organisation signature, no signer_chain", org_only, Code::VantrelSignatureMissing,
       "VANTREL_SIGNATURE_MISSING: manifest has no signer_chain"},
      {"text after the document", chain_signed + "x", Code::SignatureInvalid,
       "SIGNATURE_INVALID: manifest is not a JSON object"},
      {"signed by the trust-list signer", must(fx::sign_manifest(base(), pki_->trust_list)), Code::UntrustedSigner, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_and_verify(c.text, trust());
    ASSERT_FALSE(r) << c.name;
    auto code = code_of(r.error());
    ASSERT_TRUE(code) << c.name << ": " << r.error().render();
    EXPECT_EQ(as_str(*code), as_str(c.code)) << c.name << ": " << r.error().render();
    EXPECT_EQ(verify_code_of(r.error()), VerifyCode::Codesign) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().render(), c.message) << c.name;
    }
  }
}

TEST_F(ChainManifest, ARepeatedMemberPassesTheSignatureAndFailsParsing) {
  const std::string signed_text = must(fx::sign_manifest(base(), pki_->release));
  const std::string repeated =
      replace_all(signed_text, R"("release_id":"r1")", R"("release_id":"r0","release_id":"r1")");
  ASSERT_NE(repeated, signed_text);
  const std::string got = outcome(parse_and_verify(repeated, trust()));
  EXPECT_TRUE(got.starts_with("parse manifest JSON: duplicate field `release_id`")) << got;
}

}  // namespace
