#pragma once
// The deployment manifest: what to install, in which order, under which
// conditions and with which failure handling.
//
// Reading rules, for these records and the step blocks (ota/manifest/blocks.hpp):
// - a record is a JSON object (or an array of its members in declaration
//   order); names are exact; other members are ignored and not kept;
// - a member given twice: "duplicate field `x`"; a required member absent:
//   "missing field `x`"; JSON null for a required member is a type error;
// - an optional member absent or null is not given; a member with a default
//   (list, boolean) is the default when absent, and null is a type error;
// - integers are signed 32-bit unless noted, with no fraction or exponent;
//   raw JSON members keep the value as parsed;
// - errors carry the line and column of the fault.
// Writers emit the members in declaration order (see blocks.hpp); the
// signature is never written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "ota/manifest/blocks.hpp"
#include "trust/signing/artifact_signature.hpp"

namespace zorvik_agent::ota::manifest {

struct MissedWindowEscalation {
  std::int32_t after_misses = 0;
  std::string action;  // "fail", anything else starts outside the window
  bool operator==(const MissedWindowEscalation&) const = default;

  static zorvik::Result<MissedWindowEscalation> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct Condition {
  std::string fact;
  std::string op;
  std::optional<std::string> value;
  bool operator==(const Condition&) const = default;

  static zorvik::Result<Condition> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;

  // Whether the condition holds for the fact's value (none: the fact has no
  // value). An unknown operator never holds. (ota/manifest/condition.cpp)
  bool holds(const std::optional<std::string>& fact_value) const;
};

struct Provides {
  std::string name;
  std::string version;
  bool operator==(const Provides&) const = default;

  static zorvik::Result<Provides> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct Step {
  std::string step_id;
  std::string role;  // "preinstall", "install", "postinstall", "verify"
  std::int32_t position = 0;
  std::string primitive;  // "run_process", "place_file", "update_module", "node_invoke"
  std::optional<ArtifactBlock> artifact;
  ProcessParams params;
  std::int32_t timeout_secs = 0;
  std::optional<std::vector<std::int32_t>> success_exit_codes;
  std::optional<std::vector<std::int32_t>> failure_exit_codes;
  std::optional<std::string> mode;
  std::optional<StallConfig> stall;
  bool requires_reboot = false;
  std::optional<FailurePolicy> failure_policy;
  std::optional<zorvik::Json> remediation_step_id;
  std::optional<Rollback> rollback;
  std::string idempotency_key;
  std::optional<HoldMarker> hold;
  std::optional<ModuleBlock> module;
  std::optional<std::map<std::string, zorvik::Json>> args;
  std::optional<std::vector<ArtifactBlock>> artifacts;
  std::optional<PlaceFileBlock> place_file;
  bool operator==(const Step&) const = default;

  static zorvik::Result<Step> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;

  // The step_id that remediation_step_id names: a JSON string as it is, any
  // other value as its compact JSON text. None when not given.
  std::optional<std::string> remediation_target() const;

  // Whether a process exit code counts as success: with failure_exit_codes
  // given, every code not in it (success_exit_codes is then not looked at);
  // else with success_exit_codes given, exactly the codes in it; else 0.
  bool exit_code_success(std::int32_t code) const;
};

struct Component {
  std::string component_id;
  std::string name;
  std::int32_t position = 0;
  std::vector<std::string> depends_on;
  std::vector<Condition> conditions;
  std::optional<Provides> provides;
  std::vector<std::string> clears_provides;  // patterns, "*" matching any run of characters
  std::optional<bool> pin;
  std::optional<std::int32_t> confirm_within_secs;
  std::vector<trust::signing::ArtifactSignature> envelope_signatures;
  std::vector<Step> steps;
  bool operator==(const Component&) const = default;

  static zorvik::Result<Component> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct Manifest {
  std::int32_t manifest_version = 0;
  std::string deployment_id;
  std::string release_id;
  std::string issued_at;
  std::optional<std::string> window_policy;
  std::optional<std::vector<std::string>> window_selection;
  std::optional<std::string> prestage;
  std::optional<MissedWindowEscalation> missed_window_escalation;
  std::optional<std::string> scheduled_at;
  std::optional<std::int64_t> min_trust_list_version;
  std::vector<Component> components;
  std::optional<std::string> signature;  // never written
  bool operator==(const Manifest&) const = default;

  static zorvik::Result<Manifest> read(const zorvik::JsonNode& node);
  // One JSON document that is the whole of `text`, read by the rules above.
  static zorvik::Result<Manifest> from_json(std::string_view text);
  void write(zorvik::JsonWriter& out) const;
};

}  // namespace zorvik_agent::ota::manifest
