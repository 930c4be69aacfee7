#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/messages.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication::wire;
using zorvik::sqlite_replication_engine::SchemaFingerprint;

namespace {

const IdentityFields kManaged{"plant-a", 7, "pol-1", 3};

SchemaFingerprint fingerprint() {
  return SchemaFingerprint::from_table("readings", "ts", {{"id", "INTEGER", 1, true}, {"ts", "TEXT", 0, false}});
}
const std::string kFingerprintJson =
    R"({"table_name":"readings","timestamp_column":"ts","columns":[{"name":"id","decl_type_affinity":"INTEGER",)"
    R"("pk_ordinal":1,"not_null":true},{"name":"ts","decl_type_affinity":"TEXT","pk_ordinal":0,"not_null":false}]})";

TelemetryBatch telemetry_batch() {
  TelemetryBatch b;
  b.batch_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  b.batch_seq = 12;
  b.source_table = "readings";
  b.schema_hash = "abc";
  b.cursor_start_ts = "2026-01-01T00:00:00.000000000Z";
  b.cursor_end_ts = "2026-01-01T00:00:01.000000000Z";
  b.row_count = 2;
  b.rows.push_back({"2026-01-01T00:00:00.000000000Z", "1", Json::parse(R"({"z":1,"a":"é\n","m":null})")});
  b.rows.push_back({"2026-01-01T00:00:01.000000000Z", std::nullopt, Json::object()});
  return b;
}

}  // namespace

TEST(WireTopics, EachMessageHasItsTopicUnderTheRoot) {
  const std::vector<std::pair<Topic, std::string>> cases = {
      {Topic::telemetry_batch, "dev/1/sync/telemetry/batch"}, {Topic::rows_batch, "dev/1/sync/rows/batch"},
      {Topic::schema_observe, "dev/1/sync/schema/observe"},   {Topic::ingest_request, "dev/1/sync/ingest/request"},
      {Topic::ingest_ack, "dev/1/sync/ingest/ack"},           {Topic::ingest_control, "dev/1/sync/ingest/control"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(topic_for("dev/1", t), want);
}

TEST(WireEncoding, TelemetryBatchUnmanagedWithoutSchemaGoesFromHashToCursor) {
  auto bytes = encode_telemetry_batch(telemetry_batch());
  ASSERT_TRUE(bytes) << bytes.error().render();
  EXPECT_EQ(*bytes, R"({"format_version":1,"capture_strategy":"sqlite_telemetry_batch_v1",)"
                    R"("batch_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","batch_seq":12,"source_table":"readings",)"
                    R"("schema_hash":"abc","cursor_start_ts":"2026-01-01T00:00:00.000000000Z",)"
                    R"("cursor_end_ts":"2026-01-01T00:00:01.000000000Z","row_count":2,"rows":[)"
                    R"({"ts":"2026-01-01T00:00:00.000000000Z","row_id":"1","fields":{"a":"é\n","m":null,"z":1}},)"
                    R"({"ts":"2026-01-01T00:00:01.000000000Z","fields":{}}]})");
}

TEST(WireEncoding, TelemetryBatchManagedWithSchemaHasAllFourIdentityKeysInOrder) {
  auto b = telemetry_batch();
  b.identity = kManaged;
  b.schema_columns = fingerprint();
  b.rows.resize(1);
  b.row_count = 1;
  auto bytes = encode_telemetry_batch(b);
  ASSERT_TRUE(bytes) << bytes.error().render();
  EXPECT_EQ(*bytes,
            R"({"format_version":1,"capture_strategy":"sqlite_telemetry_batch_v1",)"
            R"("batch_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","batch_seq":12,)"
            R"("source_alias":"plant-a","config_generation":7,"config_policy_id":"pol-1","config_policy_revision":3,)"
            R"("source_table":"readings","schema_hash":"abc","schema_columns":)" +
                kFingerprintJson +
                R"(,"cursor_start_ts":"2026-01-01T00:00:00.000000000Z",)"
                R"("cursor_end_ts":"2026-01-01T00:00:01.000000000Z","row_count":1,"rows":[)"
                R"({"ts":"2026-01-01T00:00:00.000000000Z","row_id":"1","fields":{"a":"é\n","m":null,"z":1}}]})");
}

TEST(WireEncoding, IdentityFieldsAreLeftOutEachOnItsOwn) {
  IngestAck ack;
  ack.control_id = "c-1";
  const std::vector<std::pair<IdentityFields, std::string>> cases = {
      {{}, R"({"format_version":1,"control_id":"c-1"})"},
      {{"", 4, "", 0}, R"({"format_version":1,"control_id":"c-1","config_generation":4})"},
      {{"a", 0, "p", 0}, R"({"format_version":1,"control_id":"c-1","source_alias":"a","config_policy_id":"p"})"},
      {{"", 0, "", 18446744073709551615u},
       R"({"format_version":1,"control_id":"c-1","config_policy_revision":18446744073709551615})"},
  };
  for (const auto& [id, want] : cases) {
    ack.identity = id;
    auto bytes = encode_ingest_ack(ack);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, want);
  }
}

TEST(WireEncoding, RowsBatchSortsColumnValuesAndPutsLkcvLastOrLeavesItOut) {
  RowsBatch b;
  b.batch_id = "b-1";
  b.journal_epoch = "ep-1";
  b.identity = kManaged;
  b.source_table = "t\"q";
  b.schema_hash = "h";
  b.first_commit_seq = -5;
  b.last_commit_seq = 9;
  b.rows.push_back({-5, "upsert", Json::parse(R"({"k2":2,"k1":1})"), Json::parse(R"({"b":{"$blob":"00ff"},"a":1.5})"),
                    std::nullopt});
  b.rows.push_back({9, "delete", Json::parse(R"({"k1":1})"), Json::object(), -2});
  auto bytes = encode_rows_batch(b);
  ASSERT_TRUE(bytes) << bytes.error().render();
  EXPECT_EQ(*bytes,
            R"({"format_version":1,"capture_strategy":"sqlite_row_batch_v1","batch_id":"b-1","journal_epoch":"ep-1",)"
            R"("source_alias":"plant-a","config_generation":7,"config_policy_id":"pol-1","config_policy_revision":3,)"
            R"("source_table":"t\"q","schema_hash":"h","first_commit_seq":-5,"last_commit_seq":9,"rows":[)"
            R"({"commit_seq":-5,"op":"upsert","pk":{"k1":1,"k2":2},"row":{"a":1.5,"b":{"$blob":"00ff"}}},)"
            R"({"commit_seq":9,"op":"delete","pk":{"k1":1},"row":{},"lkcv":-2}]})");

  EXPECT_EQ(row_op_to_json(b.rows[1]).dump(), R"({"commit_seq":9,"op":"delete","pk":{"k1":1},"row":{},"lkcv":-2})");
  EXPECT_EQ(row_op_to_json(b.rows[0]).dump(),
            R"({"commit_seq":-5,"op":"upsert","pk":{"k1":1,"k2":2},"row":{"a":1.5,"b":{"$blob":"00ff"}}})");
}

TEST(WireEncoding, SchemaObserveAndIngestRequest) {
  SchemaObserve o;
  o.source_table = "readings";
  o.schema_hash = "h";
  o.schema_columns = fingerprint();
  o.observed_at = "2026-01-01T00:00:00.000000000Z";
  auto bytes = encode_schema_observe(o);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"format_version":1,"source_table":"readings","schema_hash":"h","schema_columns":)" +
                        kFingerprintJson + R"(,"observed_at":"2026-01-01T00:00:00.000000000Z"})");

  IngestRequest r;
  r.request_kind = "url_request";
  r.source_table = "readings";
  r.identity = {"a", 1, "", 0};
  bytes = encode_ingest_request(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"format_version":1,"request_kind":"url_request","source_table":"readings","source_alias":"a",)"
                    R"("config_generation":1})");
  r.batch_id = "b-9";
  r.segment_kind = "payload_spill";
  bytes = encode_ingest_request(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"format_version":1,"request_kind":"url_request","source_table":"readings","source_alias":"a",)"
                    R"("config_generation":1,"batch_id":"b-9","segment_kind":"payload_spill"})");
}

// Column values keep the form the JSON library gives them (numbers with a
// signed, two-digit exponent past 15 digits), and texts are escaped with
// named escapes and lower-case \u00xx only where JSON needs one.
TEST(WireEncoding, ColumnValueNumbersAndTextEscapesKeepTheirForm) {
  TelemetryBatch b;
  b.batch_id = "b\x01/";
  b.source_table = "t\t\x7f\xc3\xa9";
  b.row_count = 1;
  b.rows.push_back({"\x1f", std::nullopt,
                    Json{{"big", 1e15},
                         {"e21", 1e21},
                         {"small", 1.5e-7},
                         {"half", 0.5},
                         {"hundred", 100.0},
                         {"neg", -0.0},
                         {"huge", 18446744073709551615u},
                         {"int", -3},
                         {"esc", "\"\\\b\f\r\x02\x7f/"}}});
  auto bytes = encode_telemetry_batch(b);
  ASSERT_TRUE(bytes) << bytes.error().render();
  EXPECT_EQ(*bytes,
            "{\"format_version\":1,\"capture_strategy\":\"sqlite_telemetry_batch_v1\",\"batch_id\":\"b\\u0001/\","
            "\"batch_seq\":0,\"source_table\":\"t\\t\x7f\xc3\xa9\",\"schema_hash\":\"\",\"cursor_start_ts\":\"\","
            "\"cursor_end_ts\":\"\",\"row_count\":1,\"rows\":[{\"ts\":\"\\u001f\",\"fields\":{\"big\":1e+15,"
            "\"e21\":1e+21,\"esc\":\"\\\"\\\\\\b\\f\\r\\u0002\x7f/\",\"half\":0.5,\"huge\":18446744073709551615,"
            "\"hundred\":100.0,\"int\":-3,\"neg\":-0.0,\"small\":1.5e-07}}]}");

  RowsBatch empty;
  bytes = encode_rows_batch(empty);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"format_version":1,"capture_strategy":"sqlite_row_batch_v1","batch_id":"","journal_epoch":"",)"
                    R"("source_table":"","schema_hash":"","first_commit_seq":0,"last_commit_seq":0,"rows":[]})");
}

TEST(WireEncoding, ColumnValuesThatCannotBeWrittenFailTheMessage) {
  auto b = telemetry_batch();
  b.rows[0].fields = Json::array({1});
  auto bytes = encode_telemetry_batch(b);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().render(), "telemetry row 0: fields must be a JSON object, not an array");

  RowsBatch r;
  r.rows.push_back({3, "upsert", Json::object(), Json{{"a", std::string("\xff")}}, std::nullopt});
  bytes = encode_rows_batch(r);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().render(), "row operation 3: row holds text that is not UTF-8");
}

TEST(WireDecoding, ControlObjectReadsEveryFieldAndSkipsUnknownKeys) {
  auto m = decode_control_message(
      " \n{\"control_id\":\"c-1\",\"control_kind\":\"state_write\",\"source_table\":\"t\",\"source_alias\":\"a\","
      "\"config_generation\":18446744073709551615,\"config_policy_id\":\"p\",\"config_policy_revision\":2,"
      "\"batch_id\":\"b\",\"segment_kind\":\"bootstrap_snapshot\",\"server_watermark\":-9223372036854775808,"
      "\"reason\":\"r\",\"presigned_url\":\"https://x/y\",\"presigned_url_expires_at\":\"soon\","
      "\"extra\":{\"any\":[null,1.5]},"
      "\"rows\":[{\"pk\":{\"id\":1},\"values\":{\"v\":\"x\"},\"cloud_version\":5},[{\"id\":2},{},-1]]}\t ");
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->control_id, "c-1");
  EXPECT_EQ(m->control_kind, "state_write");
  EXPECT_EQ(m->source_table, "t");
  EXPECT_EQ(m->identity(), (IdentityFields{"a", 18446744073709551615u, "p", 2}));
  EXPECT_EQ(m->batch_id, "b");
  EXPECT_EQ(m->segment_kind, "bootstrap_snapshot");
  EXPECT_EQ(m->server_watermark, std::optional<std::int64_t>(INT64_MIN));
  EXPECT_EQ(m->reason, "r");
  EXPECT_EQ(m->presigned_url, "https://x/y");
  EXPECT_EQ(m->presigned_url_expires_at, "soon");
  ASSERT_EQ(m->rows.size(), 2u);
  EXPECT_EQ(m->rows[0].pk, Json::parse(R"({"id":1})"));
  EXPECT_EQ(m->rows[0].values, Json::parse(R"({"v":"x"})"));
  EXPECT_EQ(m->rows[0].cloud_version, 5);
  EXPECT_EQ(m->rows[1].pk, Json::parse(R"({"id":2})"));
  EXPECT_EQ(m->rows[1].values, Json::object());
  EXPECT_EQ(m->rows[1].cloud_version, -1);

  // Only the two required fields: every other one at its default.
  auto minimal = decode_control_message(R"({"control_kind":"something_new","control_id":"c-2"})");
  ASSERT_TRUE(minimal) << minimal.error().render();
  EXPECT_EQ(minimal->control_kind, "something_new");
  EXPECT_EQ(minimal->identity(), IdentityFields{});
  EXPECT_TRUE(minimal->source_table.empty());
  EXPECT_FALSE(minimal->server_watermark);
  EXPECT_TRUE(minimal->rows.empty());
}

TEST(WireDecoding, AcceptsAndRefusesAsTheFormSays) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"array form", R"(["c-1","url_grant","t","a",3])", ""},
      {"array of all fourteen", R"(["c","k","","",0,"",0,"","",null,"","","",[]])", ""},
      {"over-long array", R"(["c","k","","",0,"",0,"","",null,"","","",[],"x"])",
       "control message does not decode: an array of 15 elements has more than the 14 fields"},
      {"array without kind", R"(["c-1"])", "control message does not decode: field \"control_kind\" is missing"},
      {"missing control_id", R"({"control_kind":"k"})",
       "control message does not decode: field \"control_id\" is missing"},
      {"second control_id", R"({"control_id":"a","control_kind":"k","control_id":"b"})",
       "control message does not decode: duplicate key \"control_id\""},
      {"negative generation", R"({"control_id":"c","control_kind":"k","config_generation":-1})",
       "control message does not decode: field \"config_generation\" must be a non-negative integer that fits 64 "
       "bits, not an integer"},
      {"generation with a fraction", R"({"control_id":"c","control_kind":"k","config_generation":1.0})",
       "control message does not decode: field \"config_generation\" must be a non-negative integer that fits 64 "
       "bits, not a floating-point number"},
      {"generation beyond 64 bits",
       R"({"control_id":"c","control_kind":"k","config_policy_revision":18446744073709551616})",
       "control message does not decode: field \"config_policy_revision\" must be a non-negative integer that fits "
       "64 bits, not a floating-point number"},
      {"null text", R"({"control_id":"c","control_kind":"k","source_table":null})",
       "control message does not decode: field \"source_table\" must be a string, not null"},
      {"null watermark", R"({"control_id":"c","control_kind":"k","server_watermark":null})", ""},
      {"watermark beyond signed 64 bits",
       R"({"control_id":"c","control_kind":"k","server_watermark":9223372036854775808})",
       "control message does not decode: field \"server_watermark\" must be an integer that fits 64 bits signed"},
      {"text watermark", R"({"control_id":"c","control_kind":"k","server_watermark":"5"})",
       "control message does not decode: field \"server_watermark\" must be an integer, not a string"},
      {"unknown key", R"({"control_id":"c","control_kind":"k","later":null})", ""},
      {"null rows", R"({"control_id":"c","control_kind":"k","rows":null})",
       "control message does not decode: field \"rows\" must be an array, not null"},
      {"row without cloud_version", R"({"control_id":"c","control_kind":"k","rows":[{"pk":{},"values":{}}]})",
       "control message does not decode: row 0 of \"rows\": field \"cloud_version\" is missing"},
      {"row with fractional cloud_version",
       R"({"control_id":"c","control_kind":"k","rows":[{"pk":{},"values":{},"cloud_version":1.5}]})",
       "control message does not decode: row 0 of \"rows\": field \"cloud_version\" must be an integer, not a "
       "floating-point "
       "number"},
      {"row with array pk", R"({"control_id":"c","control_kind":"k","rows":[[[],{},1]]})",
       "control message does not decode: row 0 of \"rows\": field \"pk\" must be an object, not an array"},
      {"over-long row array", R"({"control_id":"c","control_kind":"k","rows":[[{},{},1,2]]})",
       "control message does not decode: row 0 of \"rows\": an array of 4 elements has more than the 3 fields"},
      {"row that is text", R"({"control_id":"c","control_kind":"k","rows":["x"]})",
       "control message does not decode: row 0 of \"rows\": a state-write row must be an object or an array, not a "
       "string"},
      {"trailing data", R"({"control_id":"c","control_kind":"k"} x)",
       "control message does not decode: trailing data at line 1 column 39"},
      {"two values", R"({"control_id":"c","control_kind":"k"}{})",
       "control message does not decode: trailing data at line 1 column 38"},
      {"a string", R"("c")", "control message does not decode: must be an object or an array, not a string"},
      {"empty payload", "", "control message does not decode"},
      {"byte-order mark", "\xEF\xBB\xBF{\"control_id\":\"c\",\"control_kind\":\"k\"}",
       "control message does not decode: a byte-order mark before the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_control_message(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().render();
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().render().starts_with(c.error)) << m.error().render();
    }
  }
}
