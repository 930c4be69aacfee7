#include "node_abi/records.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/json_fields.hpp"
#include "common/time.hpp"

namespace node_abi {

using namespace zorvik::json_table;
using zorvik::JsonNode;
using zorvik::JsonWriter;
using Kind = JsonNode::Kind;

namespace {

constexpr std::array<std::string_view, 3> kHealthWords = {"healthy", "degraded", "unavailable"};

// A record read by read_node<T> and written by write_json.
template <class T>
struct NodeCodec {
  static Result<T> read(const JsonNode& n) { return read_node<T>(n); }
  static void write(JsonWriter& w, const T& v) { write_json(w, v); }
};

template <class T>
using ListOf = zorvik::JsonListOf<NodeCodec<T>>;

constexpr auto kInvokeContext = json_fields(  //
    "InvokeContext",                          //
    json_field("source", &InvokeContext::source),
    json_field("deployment_id", &InvokeContext::deployment_id, kOptional, kIfGiven),
    json_field("step_id", &InvokeContext::step_id, kOptional, kIfGiven),
    json_field("attempt", &InvokeContext::attempt, kOptional, kIfGiven));

// Absent `params` reads as null and is written as null.
constexpr auto kInvokeCommand = json_fields(  //
    "InvokeCommand",                          //
    json_field("protocol_version", &InvokeCommand::protocol_version),
    json_field("request_id", &InvokeCommand::request_id), json_field("domain", &InvokeCommand::domain),
    json_field("op", &InvokeCommand::op), json_field("params", &InvokeCommand::params, kDefaulted),
    json_field<zorvik::JsonOptionalOf<NodeCodec<InvokeContext>>>("context", &InvokeCommand::context, kOptional,
                                                                 kIfGiven));

constexpr auto kInvokeResult = json_fields(  //
    "InvokeResult",                          //
    json_field("protocol_version", &InvokeResult::protocol_version),
    json_field("request_id", &InvokeResult::request_id), json_field("domain", &InvokeResult::domain),
    json_field("op", &InvokeResult::op), json_field("return_code", &InvokeResult::return_code),
    json_field("return_message", &InvokeResult::return_message));

constexpr auto kOp = json_fields(  //
    "Op",                          //
    json_field("name", &Op::name), json_field("idempotent", &Op::idempotent),
    json_field("cadence_secs", &Op::cadence_secs, kOptional), json_field("input_schema", &Op::input_schema, kOptional));

constexpr auto kCapabilities = json_fields(  //
    "Capabilities",                          //
    json_field("abi_version", &Capabilities::abi_version), json_field("domain", &Capabilities::domain),
    json_field<ListOf<Op>>("ops", &Capabilities::ops));

constexpr auto kHealth = json_fields(  //
    "Health",                          //
    json_field<NodeCodec<HealthStatus>>("status", &Health::status), json_field("detail", &Health::detail));

constexpr auto kHealthReport = json_fields(  //
    "HealthReport",                          //
    json_field("protocol_version", &HealthReport::protocol_version), json_field("domain", &HealthReport::domain),
    json_field<NodeCodec<HealthStatus>>("status", &HealthReport::status), json_field("detail", &HealthReport::detail),
    json_field("ts", &HealthReport::ts));

constexpr auto kNodeScheduleEntry = json_fields(  //
    "NodeScheduleEntry",                          //
    json_field("id", &NodeScheduleEntry::id), json_field("domain", &NodeScheduleEntry::domain),
    json_field("op", &NodeScheduleEntry::op), json_field("interval_secs", &NodeScheduleEntry::interval_secs),
    json_field("next_run_at", &NodeScheduleEntry::next_run_at), json_field("enabled", &NodeScheduleEntry::enabled));

constexpr auto kNodeRegistryEntry = json_fields(  //
    "NodeRegistryEntry",                          //
    json_field("domain", &NodeRegistryEntry::domain), json_field("version", &NodeRegistryEntry::version),
    json_field("abi_version", &NodeRegistryEntry::abi_version), json_field("health", &NodeRegistryEntry::health),
    json_field("enabled", &NodeRegistryEntry::enabled), json_field("source", &NodeRegistryEntry::source),
    json_field("capabilities", &NodeRegistryEntry::capabilities),
    json_field<ListOf<NodeScheduleEntry>>("schedule", &NodeRegistryEntry::schedule));

constexpr auto kNodeRegistryReport = json_fields(  //
    "NodeRegistryReport",                          //
    json_field("protocol_version", &NodeRegistryReport::protocol_version), json_field("ts", &NodeRegistryReport::ts),
    json_field<ListOf<NodeRegistryEntry>>("nodes", &NodeRegistryReport::nodes));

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

// ---- reading and writing, each record by its one table

template <>
Result<HealthStatus> read_node<HealthStatus>(const JsonNode& node) {
  if (node.kind != Kind::String) return std::unexpected(zorvik::json_type_error(node, "a health status"));
  for (std::size_t k = 0; k < kHealthWords.size(); ++k) {
    if (node.text == kHealthWords[k]) return static_cast<HealthStatus>(k);
  }
  return zorvik::fail(fmt::format("unknown variant `{}`, expected one of `healthy`, `degraded`, `unavailable`{}",
                                  node.text, zorvik::json_where(node.at)));
}

void write_json(JsonWriter& w, HealthStatus v) {
  w.string(health_status_text(v));
}

// read_node<T> and write_json for record T, both by `table`.
#define ZV_NODE_RECORD(T, table)                 \
  template <>                                    \
  Result<T> read_node<T>(const JsonNode& node) { \
    return json_read(node, table);               \
  }                                              \
  void write_json(JsonWriter& w, const T& v) {   \
    json_write(w, v, table);                     \
  }
// Only write_json, for a record that is never read.
#define ZV_NODE_WRITTEN_RECORD(T, table)       \
  void write_json(JsonWriter& w, const T& v) { \
    json_write(w, v, table);                   \
  }

ZV_NODE_RECORD(InvokeContext, kInvokeContext)
ZV_NODE_RECORD(InvokeCommand, kInvokeCommand)
ZV_NODE_RECORD(Op, kOp)
ZV_NODE_RECORD(Capabilities, kCapabilities)
ZV_NODE_RECORD(Health, kHealth)
ZV_NODE_WRITTEN_RECORD(InvokeResult, kInvokeResult)
ZV_NODE_WRITTEN_RECORD(HealthReport, kHealthReport)
ZV_NODE_WRITTEN_RECORD(NodeScheduleEntry, kNodeScheduleEntry)
ZV_NODE_WRITTEN_RECORD(NodeRegistryEntry, kNodeRegistryEntry)
ZV_NODE_WRITTEN_RECORD(NodeRegistryReport, kNodeRegistryReport)

#undef ZV_NODE_RECORD
#undef ZV_NODE_WRITTEN_RECORD

}  // namespace node_abi
