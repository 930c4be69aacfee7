#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "testing/env.hpp"
#include "values/names.hpp"
#include "values/values.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;

namespace {

Json parse(const std::string& text) {
  return Json::parse(text);
}

}  // namespace

TEST(SqliteValueToJson, EachStorageClassHasItsJsonForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {SqlNull{}, "null"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::int64_t{9223372036854775807}, "9223372036854775807"},
      {1.5, "1.5"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
      {SqlText{"it's \"q\""}, R"("it's \"q\"")"},
      {SqlText{std::string("a\xff"
                           "b",
                           3)},
       "\"a\xef\xbf\xbd"
       "b\""},
      {SqlBlob{"abc"}, R"({"$blob":"616263"})"},
      {SqlBlob{std::string("\x00\xff", 2)}, R"({"$blob":"00ff"})"},
      {SqlBlob{""}, R"({"$blob":""})"},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(sqlite_value_to_json(value).dump(), json);
}

TEST(JsonToSqlValue, EachJsonValueHasItsStorageClass) {
  const std::vector<std::pair<std::string, SqlValue>> cases = {
      {"null", SqlNull{}},
      {"true", std::int64_t{1}},
      {"false", std::int64_t{0}},
      {"-1", std::int64_t{-1}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"18446744073709551615", 18446744073709551615.0},
      {"2.5", 2.5},
      {"\"text\"", SqlText{"text"}},
      {R"({"b":1,"a":[1,"x"]})", SqlText{R"({"a":[1,"x"],"b":1})"}},
      {"[1,2]", SqlText{"[1,2]"}},
      {R"({"$blob":"00ff"})", SqlBlob{std::string("\x00\xff", 2)}},
      {R"({"$blob":""})", SqlBlob{""}},
      // Not a lone "$blob" member: ordinary objects.
      {R"({"$blob":"00","x":1})", SqlText{R"({"$blob":"00","x":1})"}},
  };
  for (const auto& [json, value] : cases) {
    auto v = json_to_sql_value(parse(json));
    ASSERT_TRUE(v) << json << ": " << v.error().render();
    EXPECT_EQ(*v, value) << json;
  }
  EXPECT_TRUE(std::holds_alternative<double>(*json_to_sql_value(parse("18446744073709551615"))));
  for (const char* bad : {R"({"$blob":"abc"})", R"({"$blob":"zz"})", R"({"$blob":5})"}) {
    EXPECT_FALSE(json_to_sql_value(parse(bad))) << bad;
  }
}

TEST(JsonToSqlValue, ABlobWrittenBackThroughSqliteRoundTrips) {
  zorvik::testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(v)"));
  const SqlBlob original{std::string("\x00\x01\xfe\xff", 4)};
  auto back = json_to_sql_value(parse(sqlite_value_to_json(original).dump()));
  ASSERT_TRUE(back);
  auto ins = db->prepare("INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, sqlite::BlobView{std::get<SqlBlob>(*back).bytes}));
  ASSERT_TRUE(ins->run());
  auto sel = db->prepare("SELECT typeof(v), v FROM t");
  ASSERT_TRUE(sel && *sel->step());
  EXPECT_EQ(*sel->column<std::string>(0), "blob");
  EXPECT_EQ(*sqlite::column_blob(*sel, 1), original.bytes);
}

TEST(SqliteValueToString, TextFormsOfEachValue) {
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {SqlNull{}, ""},
      {std::int64_t{-42}, "-42"},
      {1e21, "1000000000000000000000"},
      {2.0, "2"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {SqlText{"t\xff"}, "t\xef\xbf\xbd"},
      {SqlBlob{"abc"}, "abc"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(sqlite_value_to_string(value), text);
}

TEST(Names, Topics) {
  EXPECT_EQ(topic("dev/1", {}), "dev/1");
  EXPECT_EQ(topic("dev/1", {"sync", "ingest", "control"}), "dev/1/sync/ingest/control");
  EXPECT_EQ(topic("dev/", {"sync"}), "dev//sync");
}

TEST(Names, TimeStampsHaveNineFractionDigits) {
  const std::string t = rfc3339_now();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)"))) << t;
}
