#include "node_abi/records.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/time.hpp"

namespace node_abi {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using Kind = JsonNode::Kind;

namespace {

constexpr std::array<std::string_view, 3> kHealthWords = {"healthy", "degraded", "unavailable"};

void optional_text(JsonWriter& w, std::string_view name, const std::optional<std::string>& v) {
  if (v) w.member(name, *v);
}

}  // namespace

// ---- constructors and helpers

InvokeContext InvokeContext::ota(std::string deployment_id, std::string step_id, std::int32_t attempt) {
  return InvokeContext{"ota", std::move(deployment_id), std::move(step_id), attempt};
}

InvokeContext InvokeContext::sched() {
  return InvokeContext{"sched", {}, {}, {}};
}

InvokeContext InvokeContext::control() {
  return InvokeContext{"control", {}, {}, {}};
}

InvokeResult InvokeResult::answer(const InvokeCommand& command, std::int32_t code, std::string message) {
  return InvokeResult{kProtocolVersion, command.request_id, command.domain, command.op, code, std::move(message)};
}

std::string_view health_status_text(HealthStatus status) {
  return kHealthWords[static_cast<std::size_t>(status)];
}

std::string ota_request_id(std::string_view deployment_id, std::string_view step_id, std::int32_t attempt) {
  return fmt::format("ota:{}:{}:{}", deployment_id, step_id, attempt);
}

std::string rfc3339_text(zorvik::SystemTime t) {
  return zorvik::rfc3339(t);
}

std::string now_rfc3339() {
  return rfc3339_text(zorvik::now());
}

// ---- reading

template <>
Result<InvokeContext> read_node<InvokeContext>(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"source", "deployment_id", "step_id", "attempt"}, "InvokeContext"));
  InvokeContext c;
  c.source = ZV_TRY(r.required(0, zorvik::json_string));
  c.deployment_id = ZV_TRY(r.optional(1, zorvik::json_string));
  c.step_id = ZV_TRY(r.optional(2, zorvik::json_string));
  c.attempt = ZV_TRY(r.optional(3, zorvik::json_i32));
  return c;
}

template <>
Result<InvokeCommand> read_node<InvokeCommand>(const JsonNode& node) {
  auto r = ZV_TRY(
      JsonRecord::open(node, {"protocol_version", "request_id", "domain", "op", "params", "context"}, "InvokeCommand"));
  InvokeCommand c;
  c.protocol_version = ZV_TRY(r.required(0, zorvik::json_u32));
  c.request_id = ZV_TRY(r.required(1, zorvik::json_string));
  c.domain = ZV_TRY(r.required(2, zorvik::json_string));
  c.op = ZV_TRY(r.required(3, zorvik::json_string));
  if (const JsonNode* params = r.get(4)) c.params = zorvik::json_value_of(*params);
  c.context = ZV_TRY(r.optional(5, read_node<InvokeContext>));
  return c;
}

template <>
Result<Op> read_node<Op>(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"name", "idempotent", "cadence_secs", "input_schema"}, "Op"));
  Op op;
  op.name = ZV_TRY(r.required(0, zorvik::json_string));
  op.idempotent = ZV_TRY(r.required(1, zorvik::json_bool));
  op.cadence_secs = ZV_TRY(r.optional(2, zorvik::json_u64));
  op.input_schema = ZV_TRY(r.optional(3, zorvik::json_raw));
  return op;
}

template <>
Result<Capabilities> read_node<Capabilities>(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"abi_version", "domain", "ops"}, "Capabilities"));
  Capabilities c;
  c.abi_version = ZV_TRY(r.required(0, zorvik::json_u32));
  c.domain = ZV_TRY(r.required(1, zorvik::json_string));
  if (!r.get(2)) return std::unexpected(r.missing(2));
  c.ops = ZV_TRY(zorvik::json_list(*r.get(2), read_node<Op>));
  return c;
}

template <>
Result<HealthStatus> read_node<HealthStatus>(const JsonNode& node) {
  if (node.kind != Kind::String) return std::unexpected(zorvik::json_type_error(node, "a health status"));
  for (std::size_t k = 0; k < kHealthWords.size(); ++k) {
    if (node.text == kHealthWords[k]) return static_cast<HealthStatus>(k);
  }
  return zorvik::fail(fmt::format("unknown variant `{}`, expected one of `healthy`, `degraded`, `unavailable`{}",
                                  node.text, zorvik::json_where(node.at)));
}

template <>
Result<Health> read_node<Health>(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"status", "detail"}, "Health"));
  Health h;
  h.status = ZV_TRY(r.required(0, read_node<HealthStatus>));
  h.detail = ZV_TRY(r.required(1, zorvik::json_string));
  return h;
}

// ---- writing

void write_json(JsonWriter& w, const InvokeContext& v) {
  w.begin_object();
  w.member("source", v.source);
  optional_text(w, "deployment_id", v.deployment_id);
  optional_text(w, "step_id", v.step_id);
  if (v.attempt) w.member("attempt", *v.attempt);
  w.end_object();
}

void write_json(JsonWriter& w, const InvokeCommand& v) {
  w.begin_object();
  w.key("protocol_version").unsigned_integer(v.protocol_version);
  w.member("request_id", v.request_id);
  w.member("domain", v.domain);
  w.member("op", v.op);
  w.key("params").value(v.params);
  if (v.context) {
    w.key("context");
    write_json(w, *v.context);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const InvokeResult& v) {
  w.begin_object();
  w.key("protocol_version").unsigned_integer(v.protocol_version);
  w.member("request_id", v.request_id);
  w.member("domain", v.domain);
  w.member("op", v.op);
  w.member("return_code", v.return_code);
  w.member("return_message", v.return_message);
  w.end_object();
}

void write_json(JsonWriter& w, const Op& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("idempotent", v.idempotent);
  w.key("cadence_secs");
  if (v.cadence_secs) {
    w.unsigned_integer(*v.cadence_secs);
  } else {
    w.null();
  }
  w.key("input_schema");
  if (v.input_schema) {
    w.value(*v.input_schema);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(JsonWriter& w, const Capabilities& v) {
  w.begin_object();
  w.key("abi_version").unsigned_integer(v.abi_version);
  w.member("domain", v.domain);
  w.key("ops").begin_array();
  for (const auto& op : v.ops) write_json(w, op);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, HealthStatus v) {
  w.string(health_status_text(v));
}

void write_json(JsonWriter& w, const Health& v) {
  w.begin_object();
  w.key("status");
  write_json(w, v.status);
  w.member("detail", v.detail);
  w.end_object();
}

void write_json(JsonWriter& w, const HealthReport& v) {
  w.begin_object();
  w.key("protocol_version").unsigned_integer(v.protocol_version);
  w.member("domain", v.domain);
  w.key("status");
  write_json(w, v.status);
  w.member("detail", v.detail);
  w.member("ts", v.ts);
  w.end_object();
}

void write_json(JsonWriter& w, const NodeScheduleEntry& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("domain", v.domain);
  w.member("op", v.op);
  w.member("interval_secs", v.interval_secs);
  w.member("next_run_at", v.next_run_at);
  w.member("enabled", v.enabled);
  w.end_object();
}

void write_json(JsonWriter& w, const NodeRegistryEntry& v) {
  w.begin_object();
  w.member("domain", v.domain);
  w.member("version", v.version);
  w.key("abi_version").unsigned_integer(v.abi_version);
  w.member("health", v.health);
  w.member("enabled", v.enabled);
  w.member("source", v.source);
  w.key("capabilities").value(v.capabilities);
  w.key("schedule").begin_array();
  for (const auto& s : v.schedule) write_json(w, s);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const NodeRegistryReport& v) {
  w.begin_object();
  w.key("protocol_version").unsigned_integer(v.protocol_version);
  w.member("ts", v.ts);
  w.key("nodes").begin_array();
  for (const auto& n : v.nodes) write_json(w, n);
  w.end_array();
  w.end_object();
}

}  // namespace node_abi
