#pragma once
// The records that pass between the cloud, the agent, its node children and
// the node plug-ins: invocation requests and answers, a plug-in's
// capabilities and health, and the catalogue and health reports.
//
// Every record is a JSON object with snake_case members, written compactly
// with its members in declaration order. Reading ignores members a record
// does not name, refuses a member given twice ("duplicate field `x`") and a
// missing required member ("missing field `x`"); an optional member may be
// missing or null. Values of "any JSON" members are kept parsed and are
// written back with the members of every object in ascending byte order of
// their keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/time.hpp"

namespace node_abi {

using zorvik::Json;
using zorvik::Result;

// The protocol version every producer in the agent writes.
inline constexpr std::uint32_t kProtocolVersion = 1;
// The node ABI version a loadable plug-in reports.
inline constexpr std::uint32_t kAbiVersion = 1;

// Return codes the host itself puts into InvokeResult::return_code. A
// plug-in's own code (0 for success) passes through unchanged.
namespace return_code {
inline constexpr std::int32_t kSuccess = 0;
// Refusal or failure inside the host (registry, trust data, loading, calling,
// an answer longer than the buffer, a child that ended abnormally, ...).
inline constexpr std::int32_t kHostFailure = -100;
// No node is registered for the domain.
inline constexpr std::int32_t kNotRegistered = -101;
// The node (or a built-in domain or native capability) is disabled.
inline constexpr std::int32_t kDisabled = -102;
// The registry row's ABI version is not 1.
inline constexpr std::int32_t kAbiMismatch = -103;
// The child exceeded its time limit and was killed.
inline constexpr std::int32_t kTimedOut = -104;
// Integrity refusal; the message begins with kIntegrityPrefix.
inline constexpr std::int32_t kIntegrityChanged = -105;
// The child process could not be started.
inline constexpr std::int32_t kSpawnFailed = -106;
// The plug-in file or one of its signers is revoked for this install; the
// message begins with the verdict code.
inline constexpr std::int32_t kRevoked = -107;
}  // namespace return_code

inline constexpr std::string_view kIntegrityPrefix = "INTEGRITY_CHANGED: ";

// The reserved member of the invocation parameters under which the invoke
// child places the host context; a caller's own value there is replaced.
inline constexpr std::string_view kHostContextMember = "_zorvik";

// Where an invocation comes from.
struct InvokeContext {
  // "ota", "sched" or "control" from the constructors below; any other text
  // read from a message is kept as given.
  std::string source;
  std::optional<std::string> deployment_id;
  std::optional<std::string> step_id;
  std::optional<std::int32_t> attempt;

  // An OTA step's invocation: all three members present.
  static InvokeContext ota(std::string deployment_id, std::string step_id, std::int32_t attempt);
  static InvokeContext sched();
  static InvokeContext control();

  bool operator==(const InvokeContext&) const = default;
};

// One invocation request.
struct InvokeCommand {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string domain;
  std::string op;
  // Null when the message carried none; written as null then.
  Json params;
  // Left out of the written record when absent.
  std::optional<InvokeContext> context;

  bool operator==(const InvokeCommand&) const = default;
};

// The answer to one InvokeCommand (only written).
struct InvokeResult {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string domain;
  std::string op;
  std::int32_t return_code = 0;
  std::string return_message;

  // request_id, domain and op copied from `command`.
  static InvokeResult answer(const InvokeCommand& command, std::int32_t code, std::string message);

  bool operator==(const InvokeResult&) const = default;
};

// One operation of a node.
struct Op {
  std::string name;
  bool idempotent = false;
  // Written as null when absent.
  std::optional<std::uint64_t> cadence_secs;
  // Null reads as absent; written as null when absent.
  std::optional<Json> input_schema;

  bool operator==(const Op&) const = default;
};

// What a plug-in offers.
struct Capabilities {
  std::uint32_t abi_version = kAbiVersion;
  std::string domain;
  std::vector<Op> ops;

  bool operator==(const Capabilities&) const = default;
};

// Read and written exactly as "healthy", "degraded", "unavailable".
enum class HealthStatus : std::uint8_t { healthy = 0, degraded = 1, unavailable = 2 };

std::string_view health_status_text(HealthStatus status);

// A node's own statement of its health.
struct Health {
  HealthStatus status = HealthStatus::healthy;
  std::string detail;

  bool operator==(const Health&) const = default;
};

// A health change (only written).
struct HealthReport {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string domain;
  HealthStatus status = HealthStatus::healthy;
  std::string detail;
  std::string ts;  // now_rfc3339()
};

// One schedule of a node (only written).
struct NodeScheduleEntry {
  std::string id;
  std::string domain;
  std::string op;
  std::int64_t interval_secs = 0;
  std::int64_t next_run_at = 0;  // Unix seconds
  bool enabled = true;
};

// One catalogue row (only written).
struct NodeRegistryEntry {
  std::string domain;
  std::string version;
  std::uint32_t abi_version = kAbiVersion;
  std::string health;  // the registry's health word
  bool enabled = true;
  std::string source;  // "builtin" for a built-in native domain, else the installer's label
  Json capabilities;
  std::vector<NodeScheduleEntry> schedule;
};

// The node catalogue (only written).
struct NodeRegistryReport {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string ts;  // now_rfc3339()
  std::vector<NodeRegistryEntry> nodes;
};

// "ota:{deployment_id}:{step_id}:{attempt}", nothing escaped.
std::string ota_request_id(std::string_view deployment_id, std::string_view step_id, std::int32_t attempt);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS", a fraction only when the
// sub-second part is not zero (trailing zeros removed), then "Z".
std::string now_rfc3339();
// The same text for the time `t`.
std::string rfc3339_text(zorvik::SystemTime t);

// ---- reading: InvokeCommand, InvokeContext, Capabilities, Op, Health,
// HealthStatus; from JSON text, from an already parsed value, or from a node
// of the strict reader.

template <class T>
Result<T> read_node(const zorvik::JsonNode& node);
template <class T>
Result<T> from_json_text(std::string_view text);
template <class T>
Result<T> from_json_value(const Json& value);

template <>
Result<InvokeCommand> read_node<InvokeCommand>(const zorvik::JsonNode& node);
template <>
Result<InvokeContext> read_node<InvokeContext>(const zorvik::JsonNode& node);
template <>
Result<Capabilities> read_node<Capabilities>(const zorvik::JsonNode& node);
template <>
Result<Op> read_node<Op>(const zorvik::JsonNode& node);
template <>
Result<Health> read_node<Health>(const zorvik::JsonNode& node);
template <>
Result<HealthStatus> read_node<HealthStatus>(const zorvik::JsonNode& node);

template <class T>
Result<T> from_json_text(std::string_view text) {
  auto node = zorvik::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  return read_node<T>(*node);
}

template <class T>
Result<T> from_json_value(const Json& value) {
  auto node = zorvik::json_node_from(value);
  if (!node) return std::unexpected(std::move(node).error());
  return read_node<T>(*node);
}

// ---- writing: every record, compact, members in declaration order.

void write_json(zorvik::JsonWriter& w, const InvokeContext& v);
void write_json(zorvik::JsonWriter& w, const InvokeCommand& v);
void write_json(zorvik::JsonWriter& w, const InvokeResult& v);
void write_json(zorvik::JsonWriter& w, const Op& v);
void write_json(zorvik::JsonWriter& w, const Capabilities& v);
void write_json(zorvik::JsonWriter& w, HealthStatus v);
void write_json(zorvik::JsonWriter& w, const Health& v);
void write_json(zorvik::JsonWriter& w, const HealthReport& v);
void write_json(zorvik::JsonWriter& w, const NodeScheduleEntry& v);
void write_json(zorvik::JsonWriter& w, const NodeRegistryEntry& v);
void write_json(zorvik::JsonWriter& w, const NodeRegistryReport& v);

template <class T>
std::string to_json(const T& v) {
  zorvik::JsonWriter w;
  write_json(w, v);
  return w.take();
}

}  // namespace node_abi
