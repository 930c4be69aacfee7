#pragma once
// The replication's messages to and from the cloud and their topics. What is
// sent is written byte for byte: compact, keys in a fixed order, empty
// identity fields left out. The one message that comes in, the control, is
// read strictly: duplicate keys, trailing data and numbers of the wrong kind
// are errors, never coerced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "sqlite_replication_engine/schema.hpp"

namespace zorvik::sqlite_replication::wire {

enum class Topic {
  telemetry_batch,  // sync/telemetry/batch, out
  rows_batch,       // sync/rows/batch, out
  schema_observe,   // sync/schema/observe, out
  ingest_request,   // sync/ingest/request, out
  ingest_ack,       // sync/ingest/ack, out
  ingest_control,   // sync/ingest/control, in
};

// The three segments under the root topic.
std::vector<std::string> topic_segments(Topic t);
// The root, then "/" and each segment.
std::string topic_for(std::string_view root, Topic t);

// The managed configuration that produced a message; each field is left out
// of the message on its own when empty or 0.
struct IdentityFields {
  std::string source_alias;
  std::uint64_t config_generation = 0;
  std::string config_policy_id;
  std::uint64_t config_policy_revision = 0;

  friend bool operator==(const IdentityFields&, const IdentityFields&) = default;
};

// Column values (`fields`, `pk`, `row`, `values`) are JSON objects, written
// with their keys in ascending byte order.
struct TelemetryRow {
  std::string ts;
  std::optional<std::string> row_id;
  Json fields = Json::object();
};

struct TelemetryBatch {
  std::int64_t format_version = 1;
  std::string capture_strategy = "sqlite_telemetry_batch_v1";
  std::string batch_id;
  std::int64_t batch_seq = 0;
  IdentityFields identity;
  std::string source_table;
  std::string schema_hash;
  std::optional<sqlite_replication_engine::SchemaFingerprint> schema_columns;
  std::string cursor_start_ts;
  std::string cursor_end_ts;
  std::uint64_t row_count = 0;
  std::vector<TelemetryRow> rows;
};

struct RowOp {
  std::int64_t commit_seq = 0;
  std::string op;
  Json pk = Json::object();
  Json row = Json::object();  // {} when the operation carries no values
  std::optional<std::int64_t> lkcv;
};

struct RowsBatch {
  std::int64_t format_version = 1;
  std::string capture_strategy = "sqlite_row_batch_v1";
  std::string batch_id;
  std::string journal_epoch;
  IdentityFields identity;
  std::string source_table;
  std::string schema_hash;
  std::optional<sqlite_replication_engine::SchemaFingerprint> schema_columns;
  std::int64_t first_commit_seq = 0;
  std::int64_t last_commit_seq = 0;
  std::vector<RowOp> rows;
};

struct SchemaObserve {
  std::int64_t format_version = 1;
  IdentityFields identity;
  std::string source_table;
  std::string schema_hash;
  sqlite_replication_engine::SchemaFingerprint schema_columns;
  std::string observed_at;
};

struct IngestRequest {
  std::int64_t format_version = 1;
  std::string request_kind;  // "url_request" or "finalize"
  std::string source_table;
  IdentityFields identity;
  std::string batch_id;      // left out when empty
  std::string segment_kind;  // left out when empty
};

struct IngestAck {
  std::int64_t format_version = 1;
  std::string control_id;
  IdentityFields identity;  // the acknowledged control's, not the configuration's
};

struct ControlStateWriteRow {
  Json pk = Json::object();
  Json values = Json::object();
  std::int64_t cloud_version = 0;
};

struct ControlMessage {
  std::string control_id;
  std::string control_kind;
  std::string source_table;
  std::string source_alias;
  std::uint64_t config_generation = 0;
  std::string config_policy_id;
  std::uint64_t config_policy_revision = 0;
  std::string batch_id;
  std::string segment_kind;
  std::optional<std::int64_t> server_watermark;
  std::string reason;
  std::string presigned_url;
  std::string presigned_url_expires_at;
  std::vector<ControlStateWriteRow> rows;

  IdentityFields identity() const {
    return {source_alias, config_generation, config_policy_id, config_policy_revision};
  }
};

// Payload bytes of each outgoing message. A column-value object that is not
// an object, or holds text that is not UTF-8, fails and nothing is written.
Result<std::string> encode_telemetry_batch(const TelemetryBatch& batch);
Result<std::string> encode_rows_batch(const RowsBatch& batch);
Result<std::string> encode_schema_observe(const SchemaObserve& message);
Result<std::string> encode_ingest_request(const IngestRequest& message);
Result<std::string> encode_ingest_ack(const IngestAck& message);

// A row operation as a JSON value: the same five keys in the same order,
// `lkcv` left out when unknown.
OrderedJson row_op_to_json(const RowOp& op);

// A control payload: one JSON object, or an array of the fields in
// declaration order, with only white space around it.
Result<ControlMessage> decode_control_message(std::string_view payload);
// One row of a "state_write": an object, or a three-element array in field order.
Result<ControlStateWriteRow> decode_control_state_write_row(const Json& value);

}  // namespace zorvik::sqlite_replication::wire
