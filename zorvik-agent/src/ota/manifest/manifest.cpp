#include "ota/manifest/manifest.hpp"

#include <algorithm>

#include "artifact/record_io.hpp"

namespace zorvik_agent::ota::manifest {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;
using namespace zorvik_agent::artifact::io;

namespace {

template <class F>
auto list_of(F read) {
  return [read](const JsonNode& n) { return zorvik::json_list(n, read); };
}

}  // namespace

// ---- MissedWindowEscalation

Result<MissedWindowEscalation> MissedWindowEscalation::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"after_misses", "action"}, "MissedWindowEscalation"));
  MissedWindowEscalation e;
  e.after_misses = ZV_TRY(r.required(0, zorvik::json_i32));
  e.action = ZV_TRY(r.required(1, text));
  return e;
}

void MissedWindowEscalation::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "after_misses", after_misses);
  always(out, "action", action);
  out.end_object();
}

// ---- Condition

Result<Condition> Condition::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"fact", "op", "value"}, "Condition"));
  Condition c;
  c.fact = ZV_TRY(r.required(0, text));
  c.op = ZV_TRY(r.required(1, text));
  c.value = ZV_TRY(r.optional(2, text));
  return c;
}

void Condition::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "fact", fact);
  always(out, "op", op);
  if_given(out, "value", value);
  out.end_object();
}

// ---- Provides

Result<Provides> Provides::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"name", "version"}, "Provides"));
  Provides p;
  p.name = ZV_TRY(r.required(0, text));
  p.version = ZV_TRY(r.required(1, text));
  return p;
}

void Provides::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "name", name);
  always(out, "version", version);
  out.end_object();
}

// ---- Step

Result<Step> Step::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node,
                                   {"step_id",
                                    "role",
                                    "position",
                                    "primitive",
                                    "artifact",
                                    "params",
                                    "timeout_secs",
                                    "success_exit_codes",
                                    "failure_exit_codes",
                                    "mode",
                                    "stall",
                                    "requires_reboot",
                                    "failure_policy",
                                    "remediation_step_id",
                                    "rollback",
                                    "idempotency_key",
                                    "hold",
                                    "module",
                                    "args",
                                    "artifacts",
                                    "place_file"},
                                   "Step"));
  Step s;
  s.step_id = ZV_TRY(r.required(0, text));
  s.role = ZV_TRY(r.required(1, text));
  s.position = ZV_TRY(r.required(2, zorvik::json_i32));
  s.primitive = ZV_TRY(r.required(3, text));
  s.artifact = ZV_TRY(r.optional(4, ArtifactBlock::read));
  s.params = ZV_TRY(r.required(5, ProcessParams::read));
  s.timeout_secs = ZV_TRY(r.required(6, zorvik::json_i32));
  s.success_exit_codes = ZV_TRY(r.optional(7, list_of(zorvik::json_i32)));
  s.failure_exit_codes = ZV_TRY(r.optional(8, list_of(zorvik::json_i32)));
  s.mode = ZV_TRY(r.optional(9, text));
  s.stall = ZV_TRY(r.optional(10, StallConfig::read));
  s.requires_reboot = ZV_TRY(r.required(11, zorvik::json_bool));
  s.failure_policy = ZV_TRY(r.optional(12, FailurePolicy::read));
  s.remediation_step_id = ZV_TRY(r.optional(13, zorvik::json_raw));
  s.rollback = ZV_TRY(r.optional(14, Rollback::read));
  s.idempotency_key = ZV_TRY(r.required(15, text));
  s.hold = ZV_TRY(r.optional(16, HoldMarker::read));
  s.module = ZV_TRY(r.optional(17, ModuleBlock::read));
  s.args = ZV_TRY(r.optional(18, [](const JsonNode& n) { return object_of(n, zorvik::json_raw); }));
  s.artifacts = ZV_TRY(r.optional(19, list_of(ArtifactBlock::read)));
  s.place_file = ZV_TRY(r.optional(20, PlaceFileBlock::read));
  return s;
}

void Step::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "step_id", step_id);
  always(out, "role", role);
  always(out, "position", position);
  always(out, "primitive", primitive);
  always(out, "artifact", artifact);
  always(out, "params", params);
  always(out, "timeout_secs", timeout_secs);
  if_given(out, "success_exit_codes", success_exit_codes);
  if_given(out, "failure_exit_codes", failure_exit_codes);
  if_given(out, "mode", mode);
  if_given(out, "stall", stall);
  always(out, "requires_reboot", requires_reboot);
  always(out, "failure_policy", failure_policy);
  always(out, "remediation_step_id", remediation_step_id);
  always(out, "rollback", rollback);
  always(out, "idempotency_key", idempotency_key);
  if_given(out, "hold", hold);
  if_given(out, "module", module);
  if_given(out, "args", args);
  if_given(out, "artifacts", artifacts);
  if_given(out, "place_file", place_file);
  out.end_object();
}

std::optional<std::string> Step::remediation_target() const {
  if (!remediation_step_id) return std::nullopt;
  if (remediation_step_id->is_string()) return remediation_step_id->get<std::string>();
  JsonWriter w;
  w.value(*remediation_step_id);
  return w.take();
}

bool Step::exit_code_success(std::int32_t code) const {
  if (failure_exit_codes) return std::ranges::find(*failure_exit_codes, code) == failure_exit_codes->end();
  if (success_exit_codes) return std::ranges::find(*success_exit_codes, code) != success_exit_codes->end();
  return code == 0;
}

// ---- Component

Result<Component> Component::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node,
                                   {"component_id", "name", "position", "depends_on", "conditions", "provides",
                                    "clears_provides", "pin", "confirm_within_secs", "envelope_signatures", "steps"},
                                   "Component"));
  Component c;
  c.component_id = ZV_TRY(r.required(0, text));
  c.name = ZV_TRY(r.required(1, text));
  c.position = ZV_TRY(r.required(2, zorvik::json_i32));
  c.depends_on = ZV_TRY(r.required(3, list_of(text)));
  c.conditions = ZV_TRY(r.required(4, list_of(Condition::read)));
  c.provides = ZV_TRY(r.optional(5, Provides::read));
  c.clears_provides = ZV_TRY(r.list(6, text));
  c.pin = ZV_TRY(r.optional(7, zorvik::json_bool));
  c.confirm_within_secs = ZV_TRY(r.optional(8, zorvik::json_i32));
  c.envelope_signatures = ZV_TRY(r.list(9, trust::signing::ArtifactSignature::read));
  c.steps = ZV_TRY(r.required(10, list_of(Step::read)));
  return c;
}

void Component::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "component_id", component_id);
  always(out, "name", name);
  always(out, "position", position);
  always(out, "depends_on", depends_on);
  always(out, "conditions", conditions);
  always(out, "provides", provides);
  if_not_empty(out, "clears_provides", clears_provides);
  if_given(out, "pin", pin);
  always(out, "confirm_within_secs", confirm_within_secs);
  if_not_empty(out, "envelope_signatures", envelope_signatures);
  always(out, "steps", steps);
  out.end_object();
}

// ---- Manifest

Result<Manifest> Manifest::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(
      node,
      {"manifest_version", "deployment_id", "release_id", "issued_at", "window_policy", "window_selection", "prestage",
       "missed_window_escalation", "scheduled_at", "min_trust_list_version", "components", "signature"},
      "Manifest"));
  Manifest m;
  m.manifest_version = ZV_TRY(r.required(0, zorvik::json_i32));
  m.deployment_id = ZV_TRY(r.required(1, text));
  m.release_id = ZV_TRY(r.required(2, text));
  m.issued_at = ZV_TRY(r.required(3, text));
  m.window_policy = ZV_TRY(r.optional(4, text));
  m.window_selection = ZV_TRY(r.optional(5, list_of(text)));
  m.prestage = ZV_TRY(r.optional(6, text));
  m.missed_window_escalation = ZV_TRY(r.optional(7, MissedWindowEscalation::read));
  m.scheduled_at = ZV_TRY(r.optional(8, text));
  m.min_trust_list_version = ZV_TRY(r.optional(9, zorvik::json_i64));
  m.components = ZV_TRY(r.required(10, list_of(Component::read)));
  m.signature = ZV_TRY(r.optional(11, text));
  return m;
}

Result<Manifest> Manifest::from_json(std::string_view document) {
  auto node = ZV_TRY(zorvik::parse_json_node(document));
  return read(node);
}

void Manifest::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "manifest_version", manifest_version);
  always(out, "deployment_id", deployment_id);
  always(out, "release_id", release_id);
  always(out, "issued_at", issued_at);
  if_given(out, "window_policy", window_policy);
  if_given(out, "window_selection", window_selection);
  if_given(out, "prestage", prestage);
  if_given(out, "missed_window_escalation", missed_window_escalation);
  if_given(out, "scheduled_at", scheduled_at);
  if_given(out, "min_trust_list_version", min_trust_list_version);
  always(out, "components", components);
  out.end_object();
}

}  // namespace zorvik_agent::ota::manifest
