#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "ota/manifest/failure.hpp"
#include "ota/manifest/manifest.hpp"

using namespace zorvik_agent::ota::manifest;
using zorvik::Json;

namespace {

// One component with one step that gives only what is required.
Json minimal() {
  return Json::parse(R"({
    "manifest_version": 1, "deployment_id": "d1", "release_id": "r1", "issued_at": "2024-05-01T00:00:00Z",
    "components": [{
      "component_id": "c1", "name": "tool", "position": 0, "depends_on": [], "conditions": [],
      "steps": [{"step_id": "s1", "role": "install", "position": 0, "primitive": "run_process",
                 "params": {}, "timeout_secs": 60, "requires_reboot": false, "idempotency_key": "k1"}]
    }]
  })");
}

std::string written(const Manifest& m) {
  zorvik::JsonWriter w;
  m.write(w);
  return w.take();
}

std::string refusal(const std::string& text) {
  auto r = Manifest::from_json(text);
  return r ? std::string("(read)") : r.error().message();
}

}  // namespace

TEST(Manifest, WritesDeclarationOrderWithDefaultsAndWithoutUnknownMembers) {
  auto m = *Manifest::from_json(minimal().dump());
  EXPECT_EQ(written(m),
            R"({"manifest_version":1,"deployment_id":"d1","release_id":"r1","issued_at":"2024-05-01T00:00:00Z",)"
            R"("components":[{"component_id":"c1","name":"tool","position":0,"depends_on":[],"conditions":[],)"
            R"("provides":null,"confirm_within_secs":null,"steps":[{"step_id":"s1","role":"install","position":0,)"
            R"("primitive":"run_process","artifact":null,"params":{"args":[],"env":{}},"timeout_secs":60,)"
            R"("requires_reboot":false,"failure_policy":null,"remediation_step_id":null,"rollback":null,)"
            R"("idempotency_key":"k1"}]}]})");

  // Every member given, a few unknown ones beside them, members out of order.
  const std::string full = R"({
    "signer_chain": ["x"], "signature": "sig", "components": [{
      "steps": [{
        "place_file": {"dest_dir": "/opt", "dest_path": null, "mode": "0644", "owner": "root", "node_version": "1.0.0"},
        "artifacts": [{"artifact_id": "a2", "file_name": "f2", "sha256": "bb", "signatures": []}],
        "args": {"z": [1.0, 1e2], "a": {"y": null, "b": "t"}},
        "module": {"name": "m", "version": 2, "abi": 1, "artifact": null, "later": 1},
        "hold": {"name": "h", "position": 3, "timeout_hours": -1, "on_timeout": "abort"},
        "idempotency_key": "k", "rollback": {"params": {"interpreter": "sh"}},
        "remediation_step_id": 7,
        "failure_policy": {"retry": {"max": 2, "delay_secs": 5, "backoff": "linear"},
                           "rules": [{"when_class": "timeout", "disposition": "retry"}, {"when_exit_code": 3, "disposition": "success"}],
                           "on_exhausted": "rollback"},
        "requires_reboot": true, "stall": {"timeout_secs": 30}, "mode": "m",
        "failure_exit_codes": [1, 2], "success_exit_codes": [],
        "timeout_secs": 5, "extra": {"deep": [[]]},
        "params": {"params": {"y": 1, "x": [true]}, "op": "run", "domain": "files", "env": {"B": "2", "A": "1"},
                   "args": ["-v"], "program": "/bin/true", "interpreter": "sh"},
        "artifact": {"artifact_id": "a1", "file_name": "f1", "sha256": "aa",
                     "signatures": [{"role": "platform", "key_fingerprint": "fp", "subject": "object_sha256", "signature": "30"}],
                     "chunk_manifest": {"merkle_root": "cc", "chunks": []},
                     "attestation": {"format": 1, "publisher": "acme", "signed_at": "t", "vantrel": {"signature": "31"}}},
        "primitive": "place_file", "position": 1, "role": "verify", "step_id": "s"}],
      "envelope_signatures": [{"role": "ops", "key_fingerprint": "f", "subject": "step_envelope", "signature": "32"}],
      "confirm_within_secs": 600, "pin": true, "clears_provides": ["tool-*"], "provides": {"name": "tool", "version": "2.0.0"},
      "conditions": [{"fact": "os", "op": "eq", "value": "macos"}], "depends_on": ["c0"],
      "position": 2, "name": "n", "component_id": "c", "unknown": 1}],
    "min_trust_list_version": 9007199254740993, "scheduled_at": "2024-05-02T00:00:00Z",
    "missed_window_escalation": {"after_misses": 2, "action": "fail"}, "prestage": "in_window",
    "window_selection": ["w1"], "window_policy": "next_window",
    "issued_at": "t", "release_id": "r", "deployment_id": "d", "manifest_version": 1, "future": {}
  })";
  auto f = *Manifest::from_json(full);
  EXPECT_EQ(f.signature, "sig");
  EXPECT_EQ(
      written(f),
      R"({"manifest_version":1,"deployment_id":"d","release_id":"r","issued_at":"t","window_policy":"next_window",)"
      R"("window_selection":["w1"],"prestage":"in_window","missed_window_escalation":{"after_misses":2,"action":"fail"},)"
      R"("scheduled_at":"2024-05-02T00:00:00Z","min_trust_list_version":9007199254740993,"components":[{)"
      R"("component_id":"c","name":"n","position":2,"depends_on":["c0"],"conditions":[{"fact":"os","op":"eq","value":"macos"}],)"
      R"("provides":{"name":"tool","version":"2.0.0"},"clears_provides":["tool-*"],"pin":true,"confirm_within_secs":600,)"
      R"("envelope_signatures":[{"role":"ops","key_fingerprint":"f","subject":"step_envelope","signature":"32"}],)"
      R"("steps":[{"step_id":"s","role":"verify","position":1,"primitive":"place_file",)"
      R"("artifact":{"artifact_id":"a1","file_name":"f1","sha256":"aa","signatures":[{"role":"platform",)"
      R"("key_fingerprint":"fp","subject":"object_sha256","signature":"30"}],"chunk_manifest":{"chunks":[],"merkle_root":"cc"},)"
      R"("attestation":{"format":1,"publisher":"acme","signed_at":"t","vantrel":{"signature":"31","cert_chain":[]}}},)"
      R"("params":{"interpreter":"sh","program":"/bin/true","args":["-v"],"env":{"A":"1","B":"2"},"domain":"files",)"
      R"("op":"run","params":{"x":[true],"y":1}},"timeout_secs":5,"success_exit_codes":[],"failure_exit_codes":[1,2],)"
      R"("mode":"m","stall":{"timeout_secs":30},"requires_reboot":true,"failure_policy":{"retry":{"max":2,"delay_secs":5,)"
      R"("backoff":"linear"},"rules":[{"when_class":"timeout","disposition":"retry"},{"when_exit_code":3,)"
      R"("disposition":"success"}],"on_exhausted":"rollback"},"remediation_step_id":7,"rollback":{"artifact":null,)"
      R"("params":{"interpreter":"sh","args":[]}},"idempotency_key":"k","hold":{"name":"h","position":3,)"
      R"("timeout_hours":-1,"on_timeout":"abort"},"module":{"name":"m","version":2,"abi":1,"system":false,"artifact":null},)"
      R"("args":{"a":{"b":"t","y":null},"z":[1.0,100.0]},"artifacts":[{"artifact_id":"a2","file_name":"f2","sha256":"bb",)"
      R"("signatures":[]}],"place_file":{"dest_dir":"/opt","mode":"0644","owner":"root","overwrite":true,)"
      R"("register_node":false,"node_version":"1.0.0"}}]}]})");
  EXPECT_EQ(*Manifest::from_json(written(f)),
            (Manifest{f.manifest_version, f.deployment_id, f.release_id, f.issued_at, f.window_policy,
                      f.window_selection, f.prestage, f.missed_window_escalation, f.scheduled_at,
                      f.min_trust_list_version, f.components, std::nullopt}));
  EXPECT_EQ(f.components[0].steps[0].remediation_target(), "7");
}

TEST(Manifest, RefusesMalformedMembers) {
  auto with = [](auto edit) {
    Json m = minimal();
    edit(m);
    return m.dump();
  };
  auto component = [](Json& m) -> Json& { return m["components"][0]; };
  auto step = [&](Json& m) -> Json& { return component(m)["steps"][0]; };
  const std::pair<std::string, std::string> cases[] = {
      {with([&](Json& m) { component(m).erase("depends_on"); }), "missing field `depends_on`"},
      {with([&](Json& m) { component(m)["position"] = 2147483648LL; }),
       "invalid value: integer `2147483648`, expected a 32-bit integer"},
      {with([&](Json& m) { component(m)["position"] = 1.0; }),
       "invalid type: floating point `1.0`, expected a 32-bit integer"},
      {with([&](Json& m) { component(m)["clears_provides"] = nullptr; }), "invalid type: null, expected a list"},
      {with([&](Json& m) { step(m)["requires_reboot"] = nullptr; }), "invalid type: null, expected a boolean"},
      {with([&](Json& m) {
         step(m)["artifact"] = Json{{"artifact_id", "a"}, {"file_name", "f"}, {"sha256", "s"}};
       }),
       "missing field `signatures`"},
      {with([&](Json& m) {
         step(m)["place_file"] = Json{{"overwrite", nullptr}};
       }),
       "invalid type: null, expected a boolean"},
      {with([&](Json& m) {
         step(m)["failure_policy"] = Json{{"retry", nullptr}, {"on_exhausted", "abort"}};
       }),
       "invalid type: null, expected RetryPolicy as an object"},
      {with([&](Json& m) {
         step(m)["params"]["env"] = Json{{"A", 1}};
       }),
       "invalid type: integer `1`, expected a string"},
      {with([&](Json& m) { m["min_trust_list_version"] = 1.5; }),
       "invalid type: floating point `1.5`, expected a 64-bit integer"},
  };
  for (const auto& [text, error] : cases) EXPECT_TRUE(refusal(text).starts_with(error + " at line")) << refusal(text);

  EXPECT_EQ(refusal(R"({"manifest_version":1,"deployment_id":"a",
"deployment_id":"b"})"),
            "duplicate field `deployment_id` at line 2 column 1");
  std::string deep = minimal().dump();
  deep.insert(deep.size() - 1, R"(,"future":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_EQ(refusal(deep), "(read)");  // 128 levels with the top-level object
  deep.insert(deep.size() - 1, R"(,"more":)" + std::string(128, '[') + std::string(128, ']'));
  EXPECT_TRUE(refusal(deep).starts_with("nesting deeper than 128 levels at line 1")) << refusal(deep);
}

TEST(Manifest, AbsentAndNullOptionalsAndTheArrayForm) {
  Json j = minimal();
  j["components"][0]["provides"] = nullptr;
  j["components"][0]["steps"][0]["place_file"] = Json::object();
  j["components"][0]["steps"][0]["remediation_step_id"] = nullptr;
  j["components"][0]["steps"][0]["module"] = Json::array({"vantrel-agent", 3, 1, true});
  auto m = *Manifest::from_json(j.dump());
  const auto& c = m.components[0];
  EXPECT_EQ(c.provides, std::nullopt);
  EXPECT_TRUE(c.clears_provides.empty());
  const auto& s = c.steps[0];
  EXPECT_EQ(s.remediation_target(), std::nullopt);
  EXPECT_TRUE(s.place_file->overwrite);
  EXPECT_FALSE(s.place_file->register_node);
  EXPECT_EQ(s.module, (ModuleBlock{"vantrel-agent", 3, 1, true, std::nullopt}));

  Step named;
  named.remediation_step_id = Json::parse(R"({"b":1,"a":"x"})");
  EXPECT_EQ(named.remediation_target(), R"({"a":"x","b":1})");
  named.remediation_step_id = "fix";
  EXPECT_EQ(named.remediation_target(), "fix");
}

TEST(Manifest, ConditionOperators) {
  struct Case {
    const char* op;
    std::optional<std::string> value;
    std::optional<std::string> fact;
    bool holds;
  };
  const Case cases[] = {
      {"eq", "macos", "macos", true},
      {"eq", "MacOS", "macos", false},
      {"eq", std::nullopt, "", true},
      {"eq", "x", std::nullopt, false},
      {"neq", std::nullopt, "1.0", true},
      {"ne", "a", "a", false},
      {"ne", "a", std::nullopt, false},
      {"gte", "1.9", "1.10", false},
      {"gte", "10", "10.0", true},
      {"gte", "10", "ten", false},
      {"lt", "2", "1.5", true},
      {"lte", std::nullopt, "1", false},
      {"gt", "nan", "1", false},
      {"gt", "+1", "2", true},
      {"exists", std::nullopt, "", true},
      {"exists", "x", std::nullopt, false},
      {"not_exists", "x", std::nullopt, true},
      {"not_exists", std::nullopt, "1", false},
      {"semver_gte", "1.2.0", "1.10.0", true},
      {"semver_gte", "1.2.0", "1.2.0-beta.1", false},
      {"semver_gte", "1.2.0", "v1.2.0", false},
      {"semver_gte", "1.2.0", "1.2", false},
      {"semver_lt", "1.0.0-beta.11", "1.0.0-beta.2", true},
      {"semver_lt", "1.0.0-beta", "1.0.0-alpha.1", true},
      {"semver_lt", "1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"semver_lte", "1.0.0+b", "1.0.0+a", true},
      {"semver_gt", "1.0.0", "1.0.0+a", true},
      {"semver_gt", "1.0.0", "01.0.0", false},
      {"semver_gt", std::nullopt, "1.0.0", false},
      {"SEMVER_GT", "0.0.1", "1.0.0", false},
      {"like", "a", "a", false},
  };
  for (const auto& c : cases) {
    Condition cond{"fact", c.op, c.value};
    EXPECT_EQ(cond.holds(c.fact), c.holds)
        << c.op << " " << c.value.value_or("(none)") << " on " << c.fact.value_or("(none)");
  }
}

TEST(Manifest, FailureResolution) {
  using A = FailureDecision::Action;
  EXPECT_EQ(default_failure_policy(), (FailurePolicy{RetryPolicy{0, 0, "fixed"}, {}, "abort"}));
  RetryPolicy exponential{10, 10, "exponential"};
  const std::int64_t want[] = {10, 20, 40, 80, 160, 300};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(retry_delay_secs(exponential, n), want[n - 1]) << n;
  EXPECT_EQ(retry_delay_secs({10, 90, "linear"}, 4), 300);
  EXPECT_EQ(retry_delay_secs({10, 90, "linear"}, 2), 180);
  EXPECT_EQ(retry_delay_secs({10, 2147483647, "exponential"}, 2147483647), 300);
  EXPECT_EQ(retry_delay_secs({10, -5, "exponential"}, 3), 0);
  EXPECT_EQ(retry_delay_secs({10, 7, "fixed"}, 5), 7);

  auto step_with = [](std::optional<FailurePolicy> policy, std::optional<Json> remediation = std::nullopt) {
    Step s;
    s.failure_policy = std::move(policy);
    s.remediation_step_id = std::move(remediation);
    return s;
  };
  auto policy = [](std::int32_t max, std::vector<FailurePolicyRule> rules, std::string on_exhausted) {
    return FailurePolicy{RetryPolicy{max, 10, "exponential"}, std::move(rules), std::move(on_exhausted)};
  };
  const FailurePolicyRule on_timeout{std::nullopt, "timeout", "abort"};
  const FailurePolicyRule on_exit_3{3, std::nullopt, "success"};
  struct Case {
    const char* what;
    Step step;
    std::int32_t attempt, exit_code;
    std::optional<std::string_view> failure_class;
    FailureDecision want;
  };
  const Case cases[] = {
      {"no policy aborts", step_with(std::nullopt), 1, 1, std::nullopt, {A::Abort, 0, ""}},
      {"no policy remediates when named",
       step_with(std::nullopt, Json("fix")),
       1,
       1,
       std::nullopt,
       {A::Remediate, 0, "fix"}},
      {"retry within max", step_with(policy(2, {}, "abort")), 2, 1, std::nullopt, {A::Retry, 20, ""}},
      {"exhausted continue", step_with(policy(2, {}, "continue")), 3, 1, std::nullopt, {A::Continue, 0, ""}},
      {"exhausted other text rolls back", step_with(policy(0, {}, "Abort")), 1, 1, std::nullopt, {A::Rollback, 0, ""}},
      {"class rule", step_with(policy(5, {on_timeout}, "continue")), 1, 1, "timeout", {A::Abort, 0, ""}},
      {"class rule needs a class",
       step_with(policy(5, {on_timeout}, "continue")),
       1,
       1,
       std::nullopt,
       {A::Retry, 10, ""}},
      {"exit code rule", step_with(policy(0, {on_timeout, on_exit_3}, "abort")), 1, 3, "stalled", {A::Success, 0, ""}},
      {"retry disposition falls through",
       step_with(policy(0, {{3, std::nullopt, "retry"}}, "continue")),
       1,
       3,
       std::nullopt,
       {A::Continue, 0, ""}},
      {"capital Abort acts as continue",
       step_with(policy(5, {{std::nullopt, std::nullopt, "Abort"}}, "abort")),
       1,
       1,
       std::nullopt,
       {A::Continue, 0, ""}},
      {"rollback disposition",
       step_with(policy(5, {{1, std::nullopt, "rollback"}}, "abort")),
       1,
       1,
       std::nullopt,
       {A::Rollback, 0, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_failure(c.step, c.attempt, c.exit_code, c.failure_class), c.want) << c.what;
  }
}
