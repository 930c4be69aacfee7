// Every record of a manifest, read and written by one table of members.

#include <gtest/gtest.h>

#include <string>

#include "ota/manifest/manifest.hpp"
#include "testing/json_round_trip.hpp"

using namespace zorvik_agent::ota::manifest;
using zorvik::testing::json_member_round_trip;

namespace {

const std::string kSignature =
    R"({"role":"platform","key_fingerprint":"fp","subject":"object_sha256","signature":"30"})";
const std::string kArtifact = R"({"artifact_id":"a1","file_name":"f1","sha256":"aa","signatures":[)" + kSignature +
                              R"(],"chunk_manifest":{"chunks":[],"merkle_root":"cc"},"attestation":{"format":1,)"
                              R"("publisher":"acme","signed_at":"t","vantrel":{"signature":"31","cert_chain":[]}}})";
const std::string kRetry = R"({"max":2,"delay_secs":5,"backoff":"linear"})";
const std::string kRule = R"({"when_exit_code":3,"when_class":"timeout","disposition":"retry"})";
const std::string kRollbackParams = R"({"interpreter":"sh","args":["-c","x"]})";
const std::string kStep =
    R"({"step_id":"s","role":"verify","position":1,"primitive":"place_file","artifact":)" + kArtifact +
    R"(,"params":{"interpreter":"sh","program":"/bin/true","args":["-v"],"env":{"A":"1","B":"2"},"domain":"files",)"
    R"("op":"run","params":{"x":[true],"y":1}},"timeout_secs":5,"success_exit_codes":[],"failure_exit_codes":[1,2],)"
    R"("mode":"m","stall":{"timeout_secs":30},"requires_reboot":true,"failure_policy":{"retry":)" +
    kRetry + R"(,"rules":[)" + kRule + R"(],"on_exhausted":"rollback"},"remediation_step_id":7,"rollback":)" +
    R"({"artifact":null,"params":)" + kRollbackParams +
    R"(},"idempotency_key":"k","hold":{"name":"h","position":3,"timeout_hours":-1,"on_timeout":"abort"},)"
    R"("module":{"name":"m","version":2,"abi":1,"system":false,"artifact":null},"args":{"a":{"b":"t","y":null},)"
    R"("z":[1.0,100.0]},"artifacts":[)" +
    kArtifact +
    R"(],"place_file":{"dest_dir":"/opt","mode":"0644","owner":"root","overwrite":true,"register_node":false,)"
    R"("node_version":"1.0.0"}})";
const std::string kComponent =
    R"({"component_id":"c","name":"n","position":2,"depends_on":["c0"],"conditions":[{"fact":"os","op":"eq",)"
    R"("value":"macos"}],"provides":{"name":"tool","version":"2.0.0"},"clears_provides":["tool-*"],"pin":true,)"
    R"("confirm_within_secs":600,"envelope_signatures":[)" +
    kSignature + R"(],"steps":[)" + kStep + "]}";

}  // namespace

TEST(ManifestRecords, EachRecordRoundTripsAndRefusesRepeatsWrongNumbersAndMissingMembers) {
  zorvik::testing::check_json_records({
      json_member_round_trip<zorvik_agent::trust::signing::ArtifactSignature>(
          "ArtifactSignature", kSignature,
          {{R"({"role":"a","role":"b","key_fingerprint":"f","subject":"s","signature":"x"})",
            "duplicate field `role` at line 1 column 13"},
           {R"({"role":1,"key_fingerprint":"f","subject":"s","signature":"x"})",
            "invalid type: integer `1`, expected a string at line 1 column 9"},
           {R"({"role":"a","key_fingerprint":"f","subject":"s"})", "missing field `signature` at line 1 column 48"}}),
      json_member_round_trip<ArtifactBlock>(
          "ArtifactBlock", kArtifact,
          {{R"({"artifact_id":"a","file_name":"f","sha256":"s","sha256":"t","signatures":[]})",
            "duplicate field `sha256` at line 1 column 49"},
           {R"({"artifact_id":"a","file_name":"f","sha256":"s","signatures":[],)"
            R"("attestation":{"format":1.5,"publisher":"p","signed_at":"t","vantrel":{"signature":"x"}}})",
            "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 89"},
           {R"({"artifact_id":"a","file_name":"f","sha256":"s"})", "missing field `signatures` at line 1 column 48"}}),
      json_member_round_trip<ProcessParams>(
          "ProcessParams",
          R"({"interpreter":"sh","program":"/bin/true","args":["-v"],"env":{"A":"1","B":"2"},"domain":"files",)"
          R"("op":"run","params":{"x":[true],"y":1}})",
          {{R"({"op":"a","op":"b"})", "duplicate field `op` at line 1 column 11"},
           {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
           {R"({"args":null})", "invalid type: null, expected a list at line 1 column 9"}}),
      json_member_round_trip<PlaceFileBlock>(
          "PlaceFileBlock",
          R"({"dest_dir":"/opt","dest_path":"/x","mode":"0644","owner":"root","overwrite":false,"register_node":true,)"
          R"("node_version":"1.0.0"})",
          {{R"({"mode":"0644","mode":"0600"})", "duplicate field `mode` at line 1 column 16"},
           {R"({"mode":644})", "invalid type: integer `644`, expected a string at line 1 column 9"},
           {R"({"overwrite":null})", "invalid type: null, expected a boolean at line 1 column 14"}}),
      json_member_round_trip<StallConfig>(
          "StallConfig", R"({"timeout_secs":30})",
          {{R"({"timeout_secs":30,"timeout_secs":31})", "duplicate field `timeout_secs` at line 1 column 20"},
           {R"({"timeout_secs":30.5})",
            "invalid type: floating point `30.5`, expected a 32-bit integer at line 1 column 17"},
           {"{}", "missing field `timeout_secs` at line 1 column 2"}}),
      json_member_round_trip<ModuleBlock>(
          "ModuleBlock", R"({"name":"m","version":2,"abi":1,"system":true,"artifact":)" + kArtifact + "}",
          {{R"({"name":"m","name":"n","version":2,"abi":1})", "duplicate field `name` at line 1 column 13"},
           {R"({"name":"m","version":2147483648,"abi":1})",
            "invalid value: integer `2147483648`, expected a 32-bit integer at line 1 column 23"},
           {R"({"name":"m","version":2})", "missing field `abi` at line 1 column 24"}}),
      json_member_round_trip<RetryPolicy>(
          "RetryPolicy", kRetry,
          {{R"({"max":2,"max":3,"delay_secs":5,"backoff":"x"})", "duplicate field `max` at line 1 column 10"},
           {R"({"max":2,"delay_secs":5.0,"backoff":"x"})",
            "invalid type: floating point `5.0`, expected a 32-bit integer at line 1 column 23"},
           {R"({"max":2,"delay_secs":5})", "missing field `backoff` at line 1 column 24"}}),
      json_member_round_trip<FailurePolicyRule>(
          "FailurePolicyRule", kRule,
          {{R"({"disposition":"a","disposition":"b"})", "duplicate field `disposition` at line 1 column 20"},
           {R"({"when_exit_code":1e1,"disposition":"a"})",
            "invalid type: floating point `10.0`, expected a 32-bit integer at line 1 column 19"},
           {R"({"when_class":"timeout"})", "missing field `disposition` at line 1 column 24"}}),
      json_member_round_trip<FailurePolicy>(
          "FailurePolicy", R"({"retry":)" + kRetry + R"(,"rules":[)" + kRule + R"(],"on_exhausted":"rollback"})",
          {{R"({"retry":)" + kRetry + R"(,"rules":[],"rules":[],"on_exhausted":"x"})",
            "duplicate field `rules` at line 1 column 65"},
           {R"({"retry":{"max":-1.5,"delay_secs":5,"backoff":"x"},"on_exhausted":"x"})",
            "invalid type: floating point `-1.5`, expected a 32-bit integer at line 1 column 17"},
           {R"({"retry":)" + kRetry + "}", "missing field `on_exhausted` at line 1 column 53"}}),
      json_member_round_trip<RollbackParams>(
          "RollbackParams", kRollbackParams,
          {{R"({"interpreter":"sh","args":[],"args":[]})", "duplicate field `args` at line 1 column 31"},
           {R"({"interpreter":"sh","args":[1]})", "invalid type: integer `1`, expected a string at line 1 column 29"},
           {R"({"args":[]})", "missing field `interpreter` at line 1 column 11"}}),
      json_member_round_trip<Rollback>(
          "Rollback", R"({"artifact":)" + kArtifact + R"(,"params":)" + kRollbackParams + "}",
          {{R"({"params":{"interpreter":"sh"},"params":{"interpreter":"sh"}})",
            "duplicate field `params` at line 1 column 32"},
           {R"({"params":{"interpreter":2}})", "invalid type: integer `2`, expected a string at line 1 column 26"},
           {R"({"artifact":null})", "missing field `params` at line 1 column 17"}}),
      json_member_round_trip<HoldMarker>(
          "HoldMarker", R"({"name":"h","position":3,"timeout_hours":-1,"on_timeout":"abort"})",
          {{R"({"name":"h","position":3,"position":4})", "duplicate field `position` at line 1 column 26"},
           {R"({"name":"h","position":3.0})",
            "invalid type: floating point `3.0`, expected a 32-bit integer at line 1 column 24"},
           {R"({"name":"h","timeout_hours":1})", "missing field `position` at line 1 column 30"}}),
      json_member_round_trip<MissedWindowEscalation>(
          "MissedWindowEscalation", R"({"after_misses":2,"action":"fail"})",
          {{R"({"after_misses":2,"action":"a","action":"b"})", "duplicate field `action` at line 1 column 32"},
           {R"({"after_misses":2.5,"action":"fail"})",
            "invalid type: floating point `2.5`, expected a 32-bit integer at line 1 column 17"},
           {R"({"after_misses":2})", "missing field `action` at line 1 column 18"}}),
      json_member_round_trip<Condition>(
          "Condition", R"({"fact":"os","op":"eq","value":"macos"})",
          {{R"({"fact":"os","op":"eq","op":"ne"})", "duplicate field `op` at line 1 column 24"},
           {R"({"fact":"os","op":"eq","value":1})", "invalid type: integer `1`, expected a string at line 1 column 32"},
           {R"({"op":"eq"})", "missing field `fact` at line 1 column 11"}}),
      json_member_round_trip<Provides>(
          "Provides", R"({"name":"tool","version":"2.0.0"})",
          {{R"({"name":"a","name":"b","version":"1"})", "duplicate field `name` at line 1 column 13"},
           {R"({"name":"a","version":2})", "invalid type: integer `2`, expected a string at line 1 column 23"},
           {R"({"name":"a"})", "missing field `version` at line 1 column 12"}}),
      json_member_round_trip<Step>(
          "Step", kStep,
          {{R"({"step_id":"s","step_id":"t"})", "duplicate field `step_id` at line 1 column 16"},
           {R"({"step_id":"s","role":"r","position":0,"primitive":"p","params":{},"timeout_secs":1.5})",
            "invalid type: floating point `1.5`, expected a 32-bit integer at line 1 column 83"},
           {R"({"step_id":"s","role":"r","position":0,"primitive":"p","params":{},"timeout_secs":1,)"
            R"("requires_reboot":false})",
            "missing field `idempotency_key` at line 1 column 108"}}),
      json_member_round_trip<Component>(
          "Component", kComponent,
          {{R"({"component_id":"c","name":"n","name":"m"})", "duplicate field `name` at line 1 column 32"},
           {R"({"component_id":"c","name":"n","position":2,"depends_on":[],"conditions":[],"confirm_within_secs":1e3})",
            "invalid type: floating point `1000.0`, expected a 32-bit integer at line 1 column 99"},
           {R"({"component_id":"c","name":"n","position":2,"depends_on":[],"conditions":[]})",
            "missing field `steps` at line 1 column 76"}}),
      json_member_round_trip<Manifest>(
          "Manifest",
          R"({"manifest_version":1,"deployment_id":"d","release_id":"r","issued_at":"t","window_policy":"next_window",)"
          R"("window_selection":["w1"],"prestage":"in_window","missed_window_escalation":{"after_misses":2,)"
          R"("action":"fail"},"scheduled_at":"2024-05-02T00:00:00Z","min_trust_list_version":9007199254740993,)"
          R"("components":[)" +
              kComponent + "]}",
          {{R"({"manifest_version":1,"manifest_version":1})", "duplicate field `manifest_version` at line 1 column 23"},
           {R"({"manifest_version":1,"deployment_id":"d","release_id":"r","issued_at":"t",)"
            R"("min_trust_list_version":1.5,"components":[]})",
            "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 101"},
           {R"({"manifest_version":1,"deployment_id":"d","release_id":"r","issued_at":"t"})",
            "missing field `components` at line 1 column 75"}}),
  });
}
