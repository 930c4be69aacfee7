#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "values/telemetry_batch.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;

namespace {

std::vector<wire::TelemetryRow> rows(std::size_t n) {
  std::vector<wire::TelemetryRow> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({fmt::format("2026-01-01T00:00:{:02}Z", i % 60), std::to_string(i),
                   Json{{"value", std::string(20, 'x')}, {"n", i}}});
  }
  return out;
}

// The payload length of a batch of the first `n` rows, as fitting builds it
// (every batch id has the same length).
std::size_t payload_length(const std::vector<wire::TelemetryRow>& all, std::size_t n,
                           const wire::IdentityFields& identity) {
  wire::TelemetryBatch b;
  b.batch_id = std::string(36, '0');
  b.batch_seq = 4;
  b.identity = identity;
  b.source_table = "readings";
  b.schema_hash = "h";
  b.cursor_start_ts = all.front().ts;
  b.cursor_end_ts = all[n - 1].ts;
  b.row_count = n;
  b.rows.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  return wire::encode_telemetry_batch(b).value().size();
}

}  // namespace

TEST(NormalizeTimestamp, EachAcceptedFormHasOneTextForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01 10:20:30", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.500+02:00", "2024-03-01T10:20:30.5+02:00"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000.25", "2023-11-14T22:13:20.25Z"},
      {" \t2024-03-01 10:20:30.123000\n", "2024-03-01T10:20:30.123Z"},
      {"2024-03-01T10:20:30", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.000000001", "2024-03-01T10:20:30.000000001Z"},
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.000-05:30", "2024-03-01T10:20:30-05:30"},
      {"2024-03-01T10:20:30+00:00", "2024-03-01T10:20:30Z"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
      {"1e3", "1970-01-01T00:16:40Z"},
      {"+0.5", "1970-01-01T00:00:00.5Z"},
      {"-1.5", "1969-12-31T23:59:59Z"},  // a negative fraction gives no nanoseconds
      {"253402300799", "9999-12-31T23:59:59Z"},
      {"-377705116800", "-9999-01-01T00:00:00Z"},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalize_timestamp(in);
    ASSERT_TRUE(got) << in << ": " << got.error().render();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeTimestamp, RefusesBlankUnknownAndOutOfRangeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty timestamp"},
      {" \t\n", "empty timestamp"},
      {"yesterday", R"(unsupported timestamp "yesterday")"},
      {" \"q\"\n", R"(unsupported timestamp "\"q\"")"},
      {"2023-02-29 10:00:00", R"(unsupported timestamp "2023-02-29 10:00:00")"},
      {"2024-03-01 24:00:00", R"(unsupported timestamp "2024-03-01 24:00:00")"},
      {"2024-03-01 10:20:30Z", R"(unsupported timestamp "2024-03-01 10:20:30Z")"},
      {"2024-03-01T10:20:30.1234567891Z", R"(unsupported timestamp "2024-03-01T10:20:30.1234567891Z")"},
      {"2024-03-01T10:20:30.", R"(unsupported timestamp "2024-03-01T10:20:30.")"},
      {"inf", R"(unsupported timestamp "inf")"},
      {"nan", R"(unsupported timestamp "nan")"},
      {"0x10", R"(unsupported timestamp "0x10")"},
      {"12abc", R"(unsupported timestamp "12abc")"},
      {"253402300800", R"(timestamp "253402300800" is out of range (years -9999 to 9999))"},
      {"-377705116801", R"(timestamp "-377705116801" is out of range (years -9999 to 9999))"},
      {"1e400", R"(timestamp "1e400" is out of range (years -9999 to 9999))"},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalize_timestamp(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_EQ(got.error().render(), want);
  }
}

TEST(SqliteJsonValueToString, TextIsItselfAndOtherValuesTheirJson) {
  EXPECT_EQ(sqlite_json_value_to_string(Json("2024-03-01 10:20:30")), "2024-03-01 10:20:30");
  EXPECT_EQ(sqlite_json_value_to_string(Json(nullptr)), "null");
  EXPECT_EQ(sqlite_json_value_to_string(Json(1700000000)), "1700000000");
  EXPECT_EQ(sqlite_json_value_to_string(Json(12.5)), "12.5");
  EXPECT_EQ(sqlite_json_value_to_string(Json::parse(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
}

TEST(FitTelemetryBatch, KeepsTheLargestPrefixThatFits) {
  const wire::IdentityFields identity{"plant-a", 2, "pol", 1};
  auto all = rows(5);
  auto two = payload_length(all, 2, identity);
  auto three = payload_length(all, 3, identity);
  ASSERT_LT(two, three);

  auto fitted = fit_telemetry_batch("readings", "h", std::nullopt, 4, all, three - 1, identity);
  ASSERT_TRUE(fitted) << fitted.error().render();
  EXPECT_EQ(fitted->row_count, 2u);
  EXPECT_EQ(fitted->payload.size(), two);
  EXPECT_EQ(fitted->payload, wire::encode_telemetry_batch(fitted->batch).value());
  const auto& b = fitted->batch;
  EXPECT_EQ(b.row_count, 2u);
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(b.rows[1].row_id, "1");
  EXPECT_EQ(b.cursor_start_ts, all[0].ts);
  EXPECT_EQ(b.cursor_end_ts, all[1].ts);
  EXPECT_EQ(b.batch_seq, 4);
  EXPECT_EQ(b.identity, identity);
  EXPECT_EQ(b.source_table, "readings");
  EXPECT_EQ(b.capture_strategy, "sqlite_telemetry_batch_v1");
  EXPECT_TRUE(
      std::regex_match(b.batch_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The next batch starts at the third row.
  std::vector<wire::TelemetryRow> rest(all.begin() + 2, all.end());
  auto next = fit_telemetry_batch("readings", "h", std::nullopt, 5, rest, three - 1, identity);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->batch.cursor_start_ts, all[2].ts);
  EXPECT_NE(next->batch.batch_id, b.batch_id);

  // Exactly at the limit the whole set fits.
  auto exact = fit_telemetry_batch("readings", "h", std::nullopt, 4, all, payload_length(all, 5, identity), identity);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->row_count, 5u);
}

TEST(FitTelemetryBatch, ALimitOfZeroTakesTheWholePage) {
  auto page = rows(4096);
  auto fingerprint =
      sqlite_replication_engine::SchemaFingerprint::from_table("readings", "ts", {{"ts", "TEXT", 0, false}});
  auto fitted = fit_telemetry_batch("readings", "h", fingerprint, 1, page, 0, {});
  ASSERT_TRUE(fitted) << fitted.error().render();
  EXPECT_EQ(fitted->row_count, 4096u);
  EXPECT_EQ(fitted->batch.cursor_end_ts, page.back().ts);
  EXPECT_NE(fitted->payload.find("\"schema_columns\":" + fingerprint.to_json()), std::string::npos);
}

TEST(FitTelemetryBatch, NoRowsOrAFirstRowTooLargeFails) {
  auto none = fit_telemetry_batch("readings", "h", std::nullopt, 1, {}, 100, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().render(), "no telemetry rows to batch");

  auto all = rows(3);
  auto one = payload_length(all, 1, {});
  for (std::size_t n : {1u, 3u}) {
    std::vector<wire::TelemetryRow> some(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto fitted = fit_telemetry_batch("readings", "h", std::nullopt, 1, some, one - 1, {});
    ASSERT_FALSE(fitted);
    std::smatch m;
    const std::string text = fitted.error().render();
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(
            R"(single telemetry row for readings exceeds max payload bytes \((\d+) > (\d+)\); sample batch_id=([0-9a-f-]{36}))")))
        << text;
    EXPECT_EQ(m[1], std::to_string(one));
    EXPECT_EQ(m[2], std::to_string(one - 1));
  }
}
