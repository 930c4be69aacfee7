// The step envelope byte for byte against records written out by hand, its
// digest's sensitivity to what it covers, and the role signatures over it
// made with keys generated in the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "ota/envelope/envelope.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

namespace {

using zorvik_agent::testing::role_key;
using zorvik_agent::testing::role_signature;

using namespace zorvik_agent::ota::envelope;
using namespace zorvik_agent::ota::manifest;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestSigner;
using zorvik_agent::trust::signing::ArtifactSignature;
using zorvik_agent::trust::signing::TrustKey;
using zorvik_agent::trust::signing::TrustSet;

// Bytes from spaced hex text.
std::string bytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  return must(zorvik::hex_decode(digits));
}

std::string spaced_hex(std::string_view b) {
  std::string out;
  for (char c : zorvik::hex_lower(b)) {
    if (!out.empty() && out.size() % 3 == 2) out += ' ';
    out += c;
  }
  return out;
}

zorvik::Json json(std::string_view text) {
  return zorvik::json_value_of(must(zorvik::parse_json_node(text)));
}

// The component of the worked example: release "beta", one "install" step.
struct Example {
  Manifest manifest;
  Component component;

  Example() {
    manifest.release_id = "beta";
    component.component_id = "c-1";
    component.name = "app";
    component.position = 1;
    component.depends_on = {"b", "a"};
    component.conditions = {Condition{"os", "eq", "macos"}};
    component.confirm_within_secs = 600;
    Step s;
    s.step_id = "s-1";
    s.role = "install";
    s.position = 0;
    s.primitive = "process";
    s.params.args = {"-c"};
    s.params.env = {{"B", "2"}, {"A", "1"}};
    s.success_exit_codes = std::vector<std::int32_t>{0, -1};
    s.timeout_secs = 60;
    component.steps = {s};
  }
  Step& step() { return component.steps.front(); }
  std::string encoded() const { return must(encode_step_envelope(manifest, component)); }
  std::string digest() const { return must(compute_envelope_digest(manifest, component)); }
};

// The worked example's bytes in parts; a test swaps the parts it changes.
struct ExampleBytes {
  std::string component =
      "8a 64 62 65 74 61 63 61 70 70 01 82 61 61 61 62 81 83 62 6f 73 62 65 71 65 6d 61 63 6f 73"
      " f6 80 f4 19 02 58";
  std::string steps = "81";
  std::string items_1_3 = "98 1c 67 69 6e 73 74 61 6c 6c 00 67 70 72 6f 63 65 73 73";
  std::string items_4_7 = "80 f6 81 62 2d 63 82 82 61 41 61 31 82 61 42 61 32";
  std::string items_8_12 = "82 00 20 f6 18 3c f6 f4";
  std::string hold = "f6 f6 f6";
  std::string place_file = "f6 f6 f6 f6";
  std::string module = "f6 f6";
  std::string items_22_28 = "80 f6 f6 f6 f6 f6 f6";

  std::string step() const { return items_1_3 + items_4_7 + items_8_12 + hold + place_file + module + items_22_28; }
  std::string all() const { return bytes(component + steps + step()); }
};

TEST(StepEnvelope, WorkedExampleGivesItsNinetySevenBytes) {
  Example ex;
  const std::string want = ExampleBytes{}.all();
  ASSERT_EQ(want.size(), 97u);
  EXPECT_EQ(spaced_hex(ex.encoded()), spaced_hex(want));
  EXPECT_EQ(ex.digest(), TestSigner::digest(want));
}

TEST(StepEnvelope, ItemHeaders) {
  struct Case {
    std::uint8_t major;
    std::uint64_t argument;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, "00"},
      {0, 23, "17"},
      {0, 24, "18 18"},
      {0, 255, "18 ff"},
      {0, 256, "19 01 00"},
      {1, 24, "38 18"},  // -25
      {3, 65535, "79 ff ff"},
      {3, 65536, "7a 00 01 00 00"},
      {4, 4294967295u, "9a ff ff ff ff"},
      {4, 4294967296u, "9b 00 00 00 01 00 00 00 00"},
      {7, 22, "f6"},
      {0, UINT64_MAX, "1b ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appended, never replaced
    write_header(c.major, c.argument, out);
    EXPECT_EQ(spaced_hex(out), spaced_hex("x" + bytes(c.want))) << int(c.major) << " " << c.argument;
  }

  std::string out;
  write_key_value_pairs({{"b", "1"}, {"a", "2"}, {"b", "0"}, {"\xc3\xa9", "3"}, {"B", "4"}}, out);
  // By key bytes ("B" < "a" < "b" < "é"), equal keys in their given order.
  EXPECT_EQ(spaced_hex(out),
            spaced_hex(bytes("85 82 61 42 61 34 82 61 61 61 32 82 61 62 61 31 82 61 62 61 30 82 62 c3 a9 61 33")));
}

TEST(StepEnvelope, StepItems) {
  struct Case {
    const char* name;
    void (*change)(Step&);
    void (*expect)(ExampleBytes&);
  };
  const Case cases[] = {
      {"place_file with only overwrite false",
       [](Step& s) {
         auto& p = s.place_file.emplace();
         p.overwrite = false;
         p.register_node = true;
         p.node_version = "9";
       },
       [](ExampleBytes& b) { b.place_file = "f6 f6 f6 f4"; }},
      {"place_file in full, mode 0755",
       [](Step& s) {
         auto& p = s.place_file.emplace();
         p.dest_dir = "/d";
         p.mode = " 0755 ";
         p.owner = "u";
       },
       [](ExampleBytes& b) { b.place_file = "62 2f 64 19 01 ed 61 75 f5"; }},
      {"hold without timeout and action",
       [](Step& s) {
         s.hold = HoldMarker{"h", 7, std::nullopt, std::nullopt};
       },
       [](ExampleBytes& b) { b.hold = "61 68 f6 f6"; }},
      {"hold in full",
       [](Step& s) {
         s.hold = HoldMarker{"h", 7, -1, "fail"};
       },
       [](ExampleBytes& b) { b.hold = "61 68 20 64 66 61 69 6c"; }},
      {"module with its artefact, identity left out",
       [](Step& s) {
         s.module = ModuleBlock{"m", 300, 2, true, ArtifactBlock{"id", "f", "ab", {}, {}, {}}};
       },
       [](ExampleBytes& b) {
         b.items_4_7 = "81 82 6d 6f 62 6a 65 63 74 5f 73 68 61 32 35 36 62 61 62" + b.items_4_7.substr(2);
         b.module = "61 6d 19 01 2c";
       }},
      {"artefacts in order: step, list, module; a chunked one by its root",
       [](Step& s) {
         s.artifact = ArtifactBlock{"a", "f", "01", {}, {}, {}};
         s.artifacts =
             std::vector<ArtifactBlock>{ArtifactBlock{"b", "f", "02", {}, json(R"({"merkle_root":"r"})"), {}}};
         s.module = ModuleBlock{"m", 1, 0, false, ArtifactBlock{"c", "f", "03", {}, {}, {}}};
       },
       [](ExampleBytes& b) {
         b.items_4_7 =
             "83 82 6d 6f 62 6a 65 63 74 5f 73 68 61 32 35 36 62 30 31 82 6b 6d 65 72 6b 6c 65 5f 72 6f 6f 74 61 72"
             " 82 6d 6f 62 6a 65 63 74 5f 73 68 61 32 35 36 62 30 33" +
             b.items_4_7.substr(2);
         b.module = "61 6d 01";
       }},
      {"interpreter, no success codes, failure codes, stall, reboot",
       [](Step& s) {
         s.params.interpreter = "sh";
         s.success_exit_codes.reset();
         s.failure_exit_codes = std::vector<std::int32_t>{-25};
         s.stall = StallConfig{0};
         s.requires_reboot = true;
       },
       [](ExampleBytes& b) {
         b.items_4_7 = "80 62 73 68 81 62 2d 63 82 82 61 41 61 31 82 61 42 61 32";
         b.items_8_12 = "f6 81 38 18 18 3c 00 f5";
       }},
      {"args, remediation target, rollback, domain and op",
       [](Step& s) {
         s.args = std::map<std::string, zorvik::Json>{{"n", json("7")}, {"s", json(R"("x")")}};
         s.remediation_step_id = json("5");
         s.rollback = Rollback{std::nullopt, RollbackParams{"sh", {"u"}}};
         s.params.domain = "d";
         s.params.op = "o";
       },
       [](ExampleBytes& b) {
         b.items_22_28 = "82 82 61 6e 61 37 82 61 73 61 78 f6 61 35 83 f6 62 73 68 81 61 75 61 64 61 6f f6";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Example ex;
    c.change(ex.step());
    ExampleBytes want;
    c.expect(want);
    EXPECT_EQ(spaced_hex(ex.encoded()), spaced_hex(want.all()));
  }
}

TEST(StepEnvelope, ComponentItemsAndStepOrder) {
  Example ex;
  ex.component.steps.clear();
  ex.component.depends_on.clear();
  ex.component.conditions = {Condition{"f", "ex", std::nullopt}};
  ex.component.provides = Provides{"p", "1"};
  ex.component.clears_provides = {"z", "b*", "b*"};
  ex.component.pin = true;
  ex.component.confirm_within_secs.reset();
  EXPECT_EQ(spaced_hex(ex.encoded()),
            spaced_hex(bytes("8a 64 62 65 74 61 63 61 70 70 01 80 81 83 61 66 62 65 78 f6 82 61 70 61 31"
                             " 83 62 62 2a 62 62 2a 61 7a f5 f6 80")));

  // Steps by role bytes, then position; equal keys keep manifest order.
  Example ordered;
  Step base = ordered.step();
  auto step = [&](std::string role, std::int32_t position, std::int32_t timeout) {
    Step s = base;
    s.role = std::move(role);
    s.position = position;
    s.timeout_secs = timeout;
    return s;
  };
  ordered.component.steps = {step("verify", 0, 1), step("install", 5, 2), step("install", -1, 3),
                             step("install", 5, 4)};
  const std::string encoded = ordered.encoded();
  std::vector<std::size_t> at;
  for (std::uint8_t timeout : {1, 2, 3, 4}) {
    // Each record's timeout item follows its exit codes 82 00 20 and the null of failure codes.
    at.push_back(encoded.find(bytes("82 00 20 f6") + static_cast<char>(timeout)));
  }
  EXPECT_LT(at[2], at[1]);  // install -1
  EXPECT_LT(at[1], at[3]);  // install 5, first in the manifest
  EXPECT_LT(at[3], at[0]);  // verify last
}

TEST(StepEnvelope, ValuesAsText) {
  struct Case {
    std::string json_text;
    std::string text;
  };
  const Case cases[] = {
      {R"("plain \"q\"")", R"(plain "q")"},
      {"7", "7"},
      {"-12", "-12"},
      {"1e2", "100.0"},
      {"0.5", "0.5"},
      {"1e21", "1e21"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"null", "null"},
      {R"({"b": 1, "a": [true, {"d": null, "c": "/\u00e9\u007f"}]})",
       "{\"a\":[true,{\"c\":\"/\xc3\xa9\x7f\",\"d\":null}],\"b\":1}"},
      {R"(["\b\t\n\f\r\u0001\\"])", R"(["\b\t\n\f\r\u0001\\"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_as_string(json(c.json_text)), c.text) << c.json_text;

  // "1e2" in args becomes "100.0": the number and the text give one digest.
  Example number;
  Example text;
  number.step().args = std::map<std::string, zorvik::Json>{{"k", json("1e2")}};
  text.step().args = std::map<std::string, zorvik::Json>{{"k", json(R"("100.0")")}};
  EXPECT_EQ(number.digest(), text.digest());
}

TEST(StepEnvelope, HashedItems) {
  Example ex;
  ex.step().failure_policy = must(FailurePolicy::read(must(zorvik::parse_json_node(
      R"({"on_exhausted": "abort", "extra": 1, "retry": {"backoff": "linear", "delay_secs": 2, "max": 1}})"))));
  ex.step().failure_policy->rules = {FailurePolicyRule{std::nullopt, "timeout", "retry"},
                                     FailurePolicyRule{3, std::nullopt, "abort"}};
  ex.step().params.params = json(R"({"b": 1e2, "a": "x"})");
  const std::string policy_text =
      R"({"retry":{"max":1,"delay_secs":2,"backoff":"linear"},"rules":[{"when_class":"timeout","disposition":"retry"},)"
      R"({"when_exit_code":3,"disposition":"abort"}],"on_exhausted":"abort"})";
  const std::string params_text = R"({"a":"x","b":100.0})";

  ExampleBytes want;
  const std::string text64 = "78 40 ";
  want.items_22_28 = "80 " + text64 + spaced_hex(zorvik::hex_lower(TestSigner::digest(policy_text))) + " f6 f6 f6 f6 " +
                     text64 + spaced_hex(zorvik::hex_lower(TestSigner::digest(params_text)));
  EXPECT_EQ(spaced_hex(ex.encoded()), spaced_hex(want.all()));
}

TEST(StepEnvelope, WhatTheDigestCovers) {
  const std::string base = Example{}.digest();
  struct Case {
    const char* name;
    void (*change)(Example&);
    bool changes;
  };
  const Case cases[] = {
      {"a new step_id", [](Example& e) { e.step().step_id = "s-2"; }, false},
      {"idempotency key, mode, program",
       [](Example& e) {
         e.step().idempotency_key = "k";
         e.step().mode = "m";
         e.step().params.program = "/bin/x";
       },
       false},
      {"component id and envelope signatures",
       [](Example& e) {
         e.component.component_id = "c-9";
         e.component.envelope_signatures = {ArtifactSignature{"ops", "fp", "step_envelope", "00"}};
       },
       false},
      {"depends_on in another order",
       [](Example& e) {
         e.component.depends_on = {"a", "b"};
       },
       false},
      {"env given in another order",
       [](Example& e) {
         e.step().params.env = {{"A", "1"}, {"B", "2"}};
       },
       false},
      {"pin false given", [](Example& e) { e.component.pin = false; }, false},
      {"a changed args value",
       [](Example& e) {
         e.step().args = std::map<std::string, zorvik::Json>{{"k", json("1")}};
       },
       true},
      {"release_id", [](Example& e) { e.manifest.release_id = "gamma"; }, true},
      {"component name", [](Example& e) { e.component.name = "app2"; }, true},
      {"step role", [](Example& e) { e.step().role = "verify"; }, true},
      {"an args list item", [](Example& e) { e.step().params.args = {"-x"}; }, true},
  };
  for (const auto& c : cases) {
    Example e;
    c.change(e);
    EXPECT_EQ(e.digest() != base, c.changes) << c.name;
  }
  Example with_args;
  with_args.step().args = std::map<std::string, zorvik::Json>{{"k", json("1")}};
  Example other_value = with_args;
  (*other_value.step().args)["k"] = json("2");
  EXPECT_NE(with_args.digest(), other_value.digest());
}

TEST(StepEnvelope, Refusals) {
  EXPECT_EQ(must(artifact_digest(ArtifactBlock{"a", "f", "AB", {}, {}, {}})), (ArtifactDigest{"object_sha256", "AB"}));
  EXPECT_EQ(must(artifact_digest(ArtifactBlock{"a", "f", "AB", {}, json(R"({"merkle_root":" R "})"), {}})),
            (ArtifactDigest{"merkle_root", " R "}));

  struct Case {
    const char* name;
    void (*change)(Step&);
    std::string error;
  };
  const Case cases[] = {
      {"chunk manifest without a root",
       [](Step& s) { s.artifact = ArtifactBlock{"a", "f", "01", {}, json(R"({"chunks":[]})"), {}}; },
       "chunk_manifest missing merkle_root"},
      {"root that is not a string",
       [](Step& s) { s.artifact = ArtifactBlock{"a", "f", "01", {}, json(R"({"merkle_root":1})"), {}}; },
       "chunk_manifest missing merkle_root"},
      {"chunk manifest that is a string",
       [](Step& s) {
         s.artifacts = std::vector<ArtifactBlock>{ArtifactBlock{"a", "f", "01", {}, json(R"("r")"), {}}};
       },
       "chunk_manifest missing merkle_root"},
      {"rollback artefact without a root",
       [](Step& s) {
         s.rollback = Rollback{ArtifactBlock{"a", "f", "01", {}, json("[]"), {}}, RollbackParams{"sh", {}}};
       },
       "chunk_manifest missing merkle_root"},
      {"mode of four digits", [](Step& s) { s.place_file.emplace().mode = "7555"; },
       "parse place_file mode for step envelope"},
      {"mode with an 8", [](Step& s) { s.place_file.emplace().mode = "0648"; },
       "parse place_file mode for step envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Example ex;
    c.change(ex.step());
    EXPECT_EQ(outcome(compute_envelope_digest(ex.manifest, ex.component)), c.error);
  }
}

class EnvelopeSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new TestSigner(must(TestSigner::generate()));
    ops_ = new TestSigner(must(TestSigner::generate()));
    other_ = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete ops_;
    delete other_;
  }

  static TrustKey key_of(const TestSigner& s, std::string role) { return role_key(s, std::move(role)); }
  static ArtifactSignature sign(const TestSigner& s, std::string role, const std::string& digest,
                                std::string subject = "step_envelope") {
    return role_signature(s, std::move(role), digest, std::move(subject));
  }
  static TrustSet trust(std::vector<std::string> roles) {
    TrustSet t;
    t.keys = {key_of(*platform_, "platform"), key_of(*ops_, "ops"), key_of(*ops_, " ops"), key_of(*other_, "qa")};
    t.policy.required_roles = std::move(roles);
    return t;
  }

  static inline TestSigner* platform_ = nullptr;
  static inline TestSigner* ops_ = nullptr;
  static inline TestSigner* other_ = nullptr;
};

TEST_F(EnvelopeSignatures, RequiredRoles) {
  Example ex;
  const std::string d = ex.digest();
  Example changed;
  changed.step().timeout_secs = 61;
  const std::string stale = changed.digest();
  const std::string missing_ops = "missing required signature: role=ops subject=step_envelope";
  const std::string failed_ops = "step envelope signature verification failed: role=ops subject=step_envelope";

  struct Case {
    const char* name;
    std::vector<std::string> roles;
    std::vector<ArtifactSignature> signatures;
    std::string error;
  };
  const Case cases[] = {
      {"default policy, no signatures", {"platform"}, {}, ""},
      {"default policy, a platform envelope signature", {"platform"}, {sign(*platform_, "platform", d)}, ""},
      {"blank roles only", {" ", "\t", ""}, {sign(*platform_, "platform", d)}, ""},
      {"platform and ops, platform signs the envelope",
       {"platform", "ops"},
       {sign(*ops_, "ops", d), sign(*platform_, "platform", d)},
       "platform must not sign subject=step_envelope"},
      {"platform and ops, no signatures", {"platform", "ops"}, {}, missing_ops},
      {"ops signed", {"platform", "ops"}, {sign(*ops_, "ops", d)}, ""},
      {"ops over another subject", {"ops"}, {sign(*ops_, "ops", d, "object_sha256")}, missing_ops},
      {"ops over the envelope before a step changed", {"ops"}, {sign(*ops_, "ops", stale)}, failed_ops},
      {"ops by the wrong key", {"ops"}, {sign(*other_, "ops", d)}, failed_ops},
      {"a bad candidate, then a good one", {"ops"}, {sign(*other_, "ops", d), sign(*ops_, "ops", d)}, ""},
      {"\" ops\" and \"ops\" are two roles",
       {" ops", "ops"},
       {sign(*ops_, "ops", d)},
       "missing required signature: role= ops subject=step_envelope"},
      {"both spellings signed", {" ops", "ops"}, {sign(*ops_, "ops", d), sign(*ops_, " ops", d)}, ""},
      {"roles checked in byte order", {"zz", "qa"}, {}, "missing required signature: role=qa subject=step_envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Example e;
    e.component.envelope_signatures = c.signatures;
    EXPECT_EQ(outcome(verify_component_envelope(e.manifest, e.component, trust(c.roles))), c.error);
  }

  // Nothing is computed when no role is required: a component whose digest
  // fails passes the default policy, and fails one that needs ops.
  Example broken;
  broken.step().place_file.emplace().mode = "9";
  EXPECT_TRUE(verify_component_envelope(broken.manifest, broken.component, trust({"platform"})));
  EXPECT_EQ(outcome(verify_component_envelope(broken.manifest, broken.component, trust({"ops"}))),
            "parse place_file mode for step envelope");
}

}  // namespace
