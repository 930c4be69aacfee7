#include "ota/manifest/blocks.hpp"

#include "artifact/record_io.hpp"

namespace zorvik_agent::ota::manifest {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;
using namespace zorvik_agent::artifact::io;

// ---- ProcessParams

Result<ProcessParams> ProcessParams::read(const JsonNode& node) {
  auto r = ZV_TRY(
      JsonRecord::open(node, {"interpreter", "program", "args", "env", "domain", "op", "params"}, "ProcessParams"));
  ProcessParams p;
  p.interpreter = ZV_TRY(r.optional(0, text));
  p.program = ZV_TRY(r.optional(1, text));
  p.args = ZV_TRY(r.list(2, text));
  if (const auto* env = r.get(3)) p.env = ZV_TRY(object_of(*env, text));
  p.domain = ZV_TRY(r.optional(4, text));
  p.op = ZV_TRY(r.optional(5, text));
  p.params = ZV_TRY(r.optional(6, zorvik::json_raw));
  return p;
}

void ProcessParams::write(JsonWriter& out) const {
  out.begin_object();
  if_given(out, "interpreter", interpreter);
  if_given(out, "program", program);
  always(out, "args", args);
  always(out, "env", env);
  if_given(out, "domain", domain);
  if_given(out, "op", op);
  if_given(out, "params", params);
  out.end_object();
}

// ---- PlaceFileBlock

Result<PlaceFileBlock> PlaceFileBlock::read(const JsonNode& node) {
  auto r = ZV_TRY(
      JsonRecord::open(node, {"dest_dir", "dest_path", "mode", "owner", "overwrite", "register_node", "node_version"},
                       "PlaceFileBlock"));
  PlaceFileBlock b;
  b.dest_dir = ZV_TRY(r.optional(0, text));
  b.dest_path = ZV_TRY(r.optional(1, zorvik::json_raw));
  b.mode = ZV_TRY(r.optional(2, text));
  b.owner = ZV_TRY(r.optional(3, text));
  b.overwrite = ZV_TRY(r.or_default(4, zorvik::json_bool, true));
  b.register_node = ZV_TRY(r.or_default(5, zorvik::json_bool, false));
  b.node_version = ZV_TRY(r.optional(6, text));
  return b;
}

void PlaceFileBlock::write(JsonWriter& out) const {
  out.begin_object();
  if_given(out, "dest_dir", dest_dir);
  if_given(out, "dest_path", dest_path);
  if_given(out, "mode", mode);
  if_given(out, "owner", owner);
  always(out, "overwrite", overwrite);
  always(out, "register_node", register_node);
  if_given(out, "node_version", node_version);
  out.end_object();
}

// ---- StallConfig

Result<StallConfig> StallConfig::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"timeout_secs"}, "StallConfig"));
  return StallConfig{ZV_TRY(r.required(0, zorvik::json_i32))};
}

void StallConfig::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "timeout_secs", timeout_secs);
  out.end_object();
}

// ---- ModuleBlock

Result<ModuleBlock> ModuleBlock::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"name", "version", "abi", "system", "artifact"}, "ModuleBlock"));
  ModuleBlock m;
  m.name = ZV_TRY(r.required(0, text));
  m.version = ZV_TRY(r.required(1, zorvik::json_i32));
  m.abi = ZV_TRY(r.required(2, zorvik::json_i32));
  m.system = ZV_TRY(r.or_default(3, zorvik::json_bool, false));
  m.artifact = ZV_TRY(r.optional(4, ArtifactBlock::read));
  return m;
}

void ModuleBlock::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "name", name);
  always(out, "version", version);
  always(out, "abi", abi);
  always(out, "system", system);
  always(out, "artifact", artifact);
  out.end_object();
}

// ---- Failure policy

Result<RetryPolicy> RetryPolicy::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"max", "delay_secs", "backoff"}, "RetryPolicy"));
  RetryPolicy p;
  p.max = ZV_TRY(r.required(0, zorvik::json_i32));
  p.delay_secs = ZV_TRY(r.required(1, zorvik::json_i32));
  p.backoff = ZV_TRY(r.required(2, text));
  return p;
}

void RetryPolicy::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "max", max);
  always(out, "delay_secs", delay_secs);
  always(out, "backoff", backoff);
  out.end_object();
}

Result<FailurePolicyRule> FailurePolicyRule::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"when_exit_code", "when_class", "disposition"}, "FailurePolicyRule"));
  FailurePolicyRule rule;
  rule.when_exit_code = ZV_TRY(r.optional(0, zorvik::json_i32));
  rule.when_class = ZV_TRY(r.optional(1, text));
  rule.disposition = ZV_TRY(r.required(2, text));
  return rule;
}

void FailurePolicyRule::write(JsonWriter& out) const {
  out.begin_object();
  if_given(out, "when_exit_code", when_exit_code);
  if_given(out, "when_class", when_class);
  always(out, "disposition", disposition);
  out.end_object();
}

Result<FailurePolicy> FailurePolicy::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"retry", "rules", "on_exhausted"}, "FailurePolicy"));
  FailurePolicy p;
  p.retry = ZV_TRY(r.required(0, RetryPolicy::read));
  p.rules = ZV_TRY(r.list(1, FailurePolicyRule::read));
  p.on_exhausted = ZV_TRY(r.required(2, text));
  return p;
}

void FailurePolicy::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "retry", retry);
  always(out, "rules", rules);
  always(out, "on_exhausted", on_exhausted);
  out.end_object();
}

// ---- Rollback

Result<RollbackParams> RollbackParams::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"interpreter", "args"}, "RollbackParams"));
  RollbackParams p;
  p.interpreter = ZV_TRY(r.required(0, text));
  p.args = ZV_TRY(r.list(1, text));
  return p;
}

void RollbackParams::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "interpreter", interpreter);
  always(out, "args", args);
  out.end_object();
}

Result<Rollback> Rollback::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"artifact", "params"}, "Rollback"));
  Rollback b;
  b.artifact = ZV_TRY(r.optional(0, ArtifactBlock::read));
  b.params = ZV_TRY(r.required(1, RollbackParams::read));
  return b;
}

void Rollback::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "artifact", artifact);
  always(out, "params", params);
  out.end_object();
}

// ---- HoldMarker

Result<HoldMarker> HoldMarker::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"name", "position", "timeout_hours", "on_timeout"}, "HoldMarker"));
  HoldMarker h;
  h.name = ZV_TRY(r.required(0, text));
  h.position = ZV_TRY(r.required(1, zorvik::json_i32));
  h.timeout_hours = ZV_TRY(r.optional(2, zorvik::json_i32));
  h.on_timeout = ZV_TRY(r.optional(3, text));
  return h;
}

void HoldMarker::write(JsonWriter& out) const {
  out.begin_object();
  always(out, "name", name);
  always(out, "position", position);
  if_given(out, "timeout_hours", timeout_hours);
  if_given(out, "on_timeout", on_timeout);
  out.end_object();
}

}  // namespace zorvik_agent::ota::manifest
