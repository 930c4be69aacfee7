#include "wire/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "common/json_record.hpp"

namespace zorvik::sqlite_replication::wire {
namespace {

// Each field of the configuration's identity, left out on its own when
// empty or 0.
void identity_members(JsonWriter& w, const IdentityFields& id) {
  if (!id.source_alias.empty()) w.member("source_alias", id.source_alias);
  if (id.config_generation != 0) w.key("config_generation").unsigned_integer(id.config_generation);
  if (!id.config_policy_id.empty()) w.member("config_policy_id", id.config_policy_id);
  if (id.config_policy_revision != 0) w.key("config_policy_revision").unsigned_integer(id.config_policy_revision);
}

// The identity, then where the values come from: the table, its schema's
// hash and, when given, the schema itself.
void source_members(JsonWriter& w, const IdentityFields& id, std::string_view table, std::string_view hash,
                    const sqlite_replication_engine::SchemaFingerprint* columns) {
  identity_members(w, id);
  w.member("source_table", table).member("schema_hash", hash);
  if (columns) w.key("schema_columns").raw(columns->to_json());
}

// A column-value object: Json keeps its members in ascending byte order of
// the key, so its compact form is the wire form.
Result<std::string> column_values(std::string_view what, const Json& values) {
  if (!values.is_object()) return fail(fmt::format("{} must be a JSON object, not {}", what, json_type_name(values)));
  try {
    return values.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return fail(fmt::format("{} holds text that is not UTF-8", what));
  }
}

std::string_view control_field_name(std::size_t i) {
  static constexpr std::array<std::string_view, 14> names = {"control_id",
                                                             "control_kind",
                                                             "source_table",
                                                             "source_alias",
                                                             "config_generation",
                                                             "config_policy_id",
                                                             "config_policy_revision",
                                                             "batch_id",
                                                             "segment_kind",
                                                             "server_watermark",
                                                             "reason",
                                                             "presigned_url",
                                                             "presigned_url_expires_at",
                                                             "rows"};
  return names[i];
}
constexpr std::size_t control_field_count = 14;

std::unexpected<Error> field_error(std::string_view field, std::string_view expected, const Json& got) {
  return fail(fmt::format("field \"{}\" must be {}, not {}", field, expected, json_type_name(got)));
}

Result<std::string> read_text(std::string_view field, const Json& v) {
  if (!v.is_string()) return field_error(field, "a string", v);
  return v.get<std::string>();
}

Result<std::uint64_t> read_unsigned(std::string_view field, const Json& v) {
  if (!v.is_number_unsigned()) return field_error(field, "a non-negative integer that fits 64 bits", v);
  return v.get<std::uint64_t>();
}

Result<std::int64_t> read_signed(std::string_view field, const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("field \"{}\" must be an integer that fits 64 bits signed", field));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return field_error(field, "an integer", v);
}

Status read_control_field(ControlMessage& m, std::size_t i, const Json& v) {
  auto name = control_field_name(i);
  switch (i) {
    case 0:
      m.control_id = ZV_TRY(read_text(name, v));
      break;
    case 1:
      m.control_kind = ZV_TRY(read_text(name, v));
      break;
    case 2:
      m.source_table = ZV_TRY(read_text(name, v));
      break;
    case 3:
      m.source_alias = ZV_TRY(read_text(name, v));
      break;
    case 4:
      m.config_generation = ZV_TRY(read_unsigned(name, v));
      break;
    case 5:
      m.config_policy_id = ZV_TRY(read_text(name, v));
      break;
    case 6:
      m.config_policy_revision = ZV_TRY(read_unsigned(name, v));
      break;
    case 7:
      m.batch_id = ZV_TRY(read_text(name, v));
      break;
    case 8:
      m.segment_kind = ZV_TRY(read_text(name, v));
      break;
    case 9:
      if (v.is_null()) {
        m.server_watermark.reset();
      } else {
        m.server_watermark = ZV_TRY(read_signed(name, v));
      }
      break;
    case 10:
      m.reason = ZV_TRY(read_text(name, v));
      break;
    case 11:
      m.presigned_url = ZV_TRY(read_text(name, v));
      break;
    case 12:
      m.presigned_url_expires_at = ZV_TRY(read_text(name, v));
      break;
    case 13: {
      if (!v.is_array()) return field_error(name, "an array", v);
      m.rows.clear();
      m.rows.reserve(v.size());
      for (std::size_t r = 0; r < v.size(); ++r) {
        auto row = decode_control_state_write_row(v[r]);
        if (!row) return fail(std::move(row.error()).context(fmt::format("row {} of \"rows\"", r)));
        m.rows.push_back(std::move(*row));
      }
      break;
    }
    default:
      break;
  }
  return {};
}

Result<ControlMessage> decode_control_value(const Json& doc) {
  ControlMessage m;
  std::array<bool, control_field_count> seen{};
  if (doc.is_array()) {
    if (doc.size() > control_field_count) {
      return fail(fmt::format("an array of {} elements has more than the {} fields", doc.size(), control_field_count));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
      ZV_TRY(read_control_field(m, i, doc[i]));
      seen[i] = true;
    }
  } else if (doc.is_object()) {
    // The strict reader has refused a key that occurs twice.
    for (const auto& [key, value] : doc.items()) {
      for (std::size_t i = 0; i < control_field_count; ++i) {
        if (key == control_field_name(i)) {
          ZV_TRY(read_control_field(m, i, value));
          seen[i] = true;
          break;
        }
      }
    }
  } else {
    return fail(fmt::format("must be an object or an array, not {}", json_type_name(doc)));
  }
  for (std::size_t i : {0, 1}) {
    if (!seen[i]) return fail(fmt::format("field \"{}\" is missing", control_field_name(i)));
  }
  return m;
}

}  // namespace

std::vector<std::string> topic_segments(Topic t) {
  switch (t) {
    case Topic::telemetry_batch:
      return {"sync", "telemetry", "batch"};
    case Topic::rows_batch:
      return {"sync", "rows", "batch"};
    case Topic::schema_observe:
      return {"sync", "schema", "observe"};
    case Topic::ingest_request:
      return {"sync", "ingest", "request"};
    case Topic::ingest_ack:
      return {"sync", "ingest", "ack"};
    case Topic::ingest_control:
      return {"sync", "ingest", "control"};
  }
  return {};
}

std::string topic_for(std::string_view root, Topic t) {
  std::string out(root);
  for (const auto& s : topic_segments(t)) {
    out += '/';
    out += s;
  }
  return out;
}

Result<std::string> encode_telemetry_batch(const TelemetryBatch& b) {
  JsonWriter w;
  w.begin_object().member("format_version", b.format_version).member("capture_strategy", b.capture_strategy);
  w.member("batch_id", b.batch_id).member("batch_seq", b.batch_seq);
  source_members(w, b.identity, b.source_table, b.schema_hash, b.schema_columns ? &*b.schema_columns : nullptr);
  w.member("cursor_start_ts", b.cursor_start_ts).member("cursor_end_ts", b.cursor_end_ts);
  w.key("row_count").unsigned_integer(b.row_count);
  w.key("rows").begin_array();
  for (std::size_t i = 0; i < b.rows.size(); ++i) {
    const auto& r = b.rows[i];
    w.begin_object().member("ts", r.ts);
    if (r.row_id) w.member("row_id", *r.row_id);
    w.key("fields").raw(ZV_TRY(with_context(column_values("fields", r.fields), fmt::format("telemetry row {}", i))));
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<std::string> encode_rows_batch(const RowsBatch& b) {
  JsonWriter w;
  w.begin_object().member("format_version", b.format_version).member("capture_strategy", b.capture_strategy);
  w.member("batch_id", b.batch_id).member("journal_epoch", b.journal_epoch);
  source_members(w, b.identity, b.source_table, b.schema_hash, b.schema_columns ? &*b.schema_columns : nullptr);
  w.member("first_commit_seq", b.first_commit_seq).member("last_commit_seq", b.last_commit_seq);
  w.key("rows").begin_array();
  for (const auto& r : b.rows) {
    auto where = fmt::format("row operation {}", r.commit_seq);
    w.begin_object().member("commit_seq", r.commit_seq).member("op", r.op);
    w.key("pk").raw(ZV_TRY(with_context(column_values("pk", r.pk), where)));
    w.key("row").raw(ZV_TRY(with_context(column_values("row", r.row), where)));
    if (r.lkcv) w.member("lkcv", *r.lkcv);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

Result<std::string> encode_schema_observe(const SchemaObserve& m) {
  JsonWriter w;
  w.begin_object().member("format_version", m.format_version);
  source_members(w, m.identity, m.source_table, m.schema_hash, &m.schema_columns);
  w.member("observed_at", m.observed_at).end_object();
  return w.take();
}

Result<std::string> encode_ingest_request(const IngestRequest& m) {
  JsonWriter w;
  w.begin_object().member("format_version", m.format_version).member("request_kind", m.request_kind);
  w.member("source_table", m.source_table);
  identity_members(w, m.identity);
  if (!m.batch_id.empty()) w.member("batch_id", m.batch_id);
  if (!m.segment_kind.empty()) w.member("segment_kind", m.segment_kind);
  w.end_object();
  return w.take();
}

Result<std::string> encode_ingest_ack(const IngestAck& m) {
  JsonWriter w;
  w.begin_object().member("format_version", m.format_version).member("control_id", m.control_id);
  identity_members(w, m.identity);
  w.end_object();
  return w.take();
}

OrderedJson row_op_to_json(const RowOp& op) {
  OrderedJson j = OrderedJson::object();
  j["commit_seq"] = op.commit_seq;
  j["op"] = op.op;
  // Through the compact text, which has the members in byte order already.
  j["pk"] = OrderedJson::parse(op.pk.dump(-1, ' ', false, Json::error_handler_t::replace));
  j["row"] = OrderedJson::parse(op.row.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (op.lkcv) j["lkcv"] = *op.lkcv;
  return j;
}

Result<ControlStateWriteRow> decode_control_state_write_row(const Json& v) {
  static constexpr std::array<std::string_view, 3> names = {"pk", "values", "cloud_version"};
  ControlStateWriteRow row;
  std::array<bool, 3> seen{};
  auto read = [&](std::size_t i, const Json& f) -> Status {
    if (i < 2) {
      if (!f.is_object()) return field_error(names[i], "an object", f);
      (i == 0 ? row.pk : row.values) = f;
    } else {
      row.cloud_version = ZV_TRY(read_signed(names[i], f));
    }
    seen[i] = true;
    return {};
  };
  if (v.is_array()) {
    if (v.size() > names.size()) {
      return fail(fmt::format("an array of {} elements has more than the {} fields", v.size(), names.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) ZV_TRY(read(i, v[i]));
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key == names[i]) ZV_TRY(read(i, value));
      }
    }
  } else {
    return fail(fmt::format("a state-write row must be an object or an array, not {}", json_type_name(v)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return fail(fmt::format("field \"{}\" is missing", names[i]));
  }
  return row;
}

Result<ControlMessage> decode_control_message(std::string_view payload) {
  // The strict reader skips a byte-order mark; a control is JSON text with
  // nothing but white space around the value.
  if (payload.starts_with("\xEF\xBB\xBF"))
    return fail("control message does not decode: a byte-order mark before the value");
  auto doc = parse_json_strict(payload);
  if (!doc) return fail(std::move(doc.error()).context("control message does not decode"));
  return with_context(decode_control_value(*doc), "control message does not decode");
}

}  // namespace zorvik::sqlite_replication::wire
