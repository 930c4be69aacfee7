#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "source_fixture.hpp"
#include "sqlite_replication_engine/schema.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication_engine;
using zorvik::sqlite_replication_engine::testing::SourceTest;

TEST(SchemaAffinity, DeclaredTypesFollowSqlitesRuleInItsOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "BLOB"},
      {"  ", "BLOB"},
      {"varchar(20)", "TEXT"},
      {"BIGINT", "INTEGER"},
      {"FLOATING POINT", "INTEGER"},
      {"DOUBLE PRECISION", "REAL"},
      {"DECIMAL(10,2)", "NUMERIC"},
      {"BOOLEAN", "NUMERIC"},
      {"  text  ", "TEXT"},
      {"clob", "TEXT"},
      {"blob", "BLOB"},
      {"float", "REAL"},
      {"datetime", "NUMERIC"},
  };
  for (const auto& [decl, affinity] : cases) EXPECT_EQ(normalize_decl_type_affinity(decl), affinity) << decl;
}

TEST_F(SourceTest, TheItemsTableGivesItsCanonicalTextAndSerialisedForm) {
  app("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  auto cols = read_table_columns(conn, "items");
  ASSERT_TRUE(cols) << cols.error().render();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0].decl_type, "INTEGER");
  EXPECT_EQ((*cols)[0].pk, 1);
  EXPECT_TRUE((*cols)[1].not_null);

  auto fp = SchemaFingerprint::from_table("items", "", *cols);
  const std::string canonical =
      R"({"columns":[{"decl_type_affinity":"INTEGER","name":"id","not_null":false,"pk_ordinal":1},)"
      R"({"decl_type_affinity":"TEXT","name":"name","not_null":true,"pk_ordinal":0}],"table_name":"items"})";
  EXPECT_EQ(canonical_schema_text(fp), canonical);
  EXPECT_EQ(compute_schema_hash(fp), sha256_hex(canonical));
  EXPECT_EQ(fp.to_json(),
            R"({"table_name":"items","columns":[{"name":"id","decl_type_affinity":"INTEGER","pk_ordinal":1,)"
            R"("not_null":false},{"name":"name","decl_type_affinity":"TEXT","pk_ordinal":0,"not_null":true}]})");

  auto missing = read_table_columns(conn, "no\"pe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "table \"no\\\"pe\" does not exist or has no columns");
}

TEST(SchemaHash, ChangesWithWhatTheReceiverReadsAndNothingElse) {
  const std::vector<TableColumn> base = {
      {"id", "INTEGER", 1, false}, {"name", "VARCHAR(20)", 0, true}, {"score", "REAL", 0, false}};
  const std::string h = compute_schema_hash(SchemaFingerprint::from_table("t", "", base));
  auto with = [&](auto change) {
    auto cols = base;
    change(cols);
    return compute_schema_hash(SchemaFingerprint::from_table("t", "", cols));
  };
  EXPECT_EQ(with([](auto& c) { std::swap(c[0], c[2]); }), h);       // column order
  EXPECT_EQ(with([](auto& c) { c[1].decl_type = "TEXT"; }), h);     // same affinity
  EXPECT_NE(with([](auto& c) { c[1].not_null = false; }), h);       // NOT NULL
  EXPECT_NE(with([](auto& c) { c[2].pk = 2; }), h);                 // key position
  EXPECT_NE(with([](auto& c) { c[1].name = "title"; }), h);         // rename
  EXPECT_NE(with([](auto& c) { c[2].decl_type = "INTEGER"; }), h);  // affinity
  EXPECT_NE(compute_schema_hash(SchemaFingerprint::from_table("u", "", base)), h);

  // Swapping the order of a composite key changes the hash.
  const std::vector<TableColumn> ab = {{"a", "", 1, false}, {"b", "", 2, false}};
  const std::vector<TableColumn> ba = {{"a", "", 2, false}, {"b", "", 1, false}};
  EXPECT_NE(compute_schema_hash(SchemaFingerprint::from_table("k", "", ab)),
            compute_schema_hash(SchemaFingerprint::from_table("k", "", ba)));
}

TEST(SchemaHash, TimestampColumnIsTrimmedAndBlanksMeanNone) {
  const std::vector<TableColumn> cols = {{"ts", "TEXT", 0, false}};
  auto fp = SchemaFingerprint::from_table("m", "  ts \t", cols);
  EXPECT_EQ(fp.timestamp_column, "ts");
  EXPECT_EQ(canonical_schema_text(fp),
            R"({"columns":[{"decl_type_affinity":"TEXT","name":"ts","not_null":false,"pk_ordinal":0}],)"
            R"("table_name":"m","timestamp_column":"ts"})");
  EXPECT_EQ(fp.to_json(), R"({"table_name":"m","timestamp_column":"ts","columns":[{"name":"ts",)"
                          R"("decl_type_affinity":"TEXT","pk_ordinal":0,"not_null":false}]})");
  auto none = SchemaFingerprint::from_table("m", "   ", cols);
  EXPECT_EQ(compute_schema_hash(none), compute_schema_hash(SchemaFingerprint::from_table("m", "", cols)));
  EXPECT_EQ(none.to_json().find("timestamp_column"), std::string::npos);
}

TEST(SchemaHash, QuotesAndControlsInNamesAreEscapedInBothTexts) {
  const std::vector<TableColumn> cols = {{"a\"b", "", 0, false}, {"tab\there\x01", "", 0, false}};
  auto fp = SchemaFingerprint::from_table("t\\", "", cols);
  EXPECT_EQ(canonical_schema_text(fp),
            R"({"columns":[{"decl_type_affinity":"BLOB","name":"a\"b","not_null":false,"pk_ordinal":0},)"
            R"({"decl_type_affinity":"BLOB","name":"tab\there\u0001","not_null":false,"pk_ordinal":0}],)"
            R"("table_name":"t\\"})");
  EXPECT_THAT(fp.to_json(), ::testing::HasSubstr(R"({"name":"a\"b",)"));
  EXPECT_THAT(fp.to_json(), ::testing::HasSubstr(R"("table_name":"t\\")"));
}
