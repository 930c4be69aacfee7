#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "common/text.hpp"
#include "source_fixture.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "tools/writer_values.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication_engine;
using namespace zorvik::sqlite_replication_engine::testing;
using Json = nlohmann::json;

namespace {

// What a value of the writer must look like in the journal.
Json expected_json(std::int64_t n, int k) {
  const WriterValue v = writer_value(n, k);
  switch (v.kind) {
    case WriterValue::null:
      return nullptr;
    case WriterValue::integer:
      return v.i;
    case WriterValue::real:
      return v.r;
    case WriterValue::text:
      return v.bytes;
    case WriterValue::blob:
      return Json{{"$blob", hex_lower(v.bytes)}};
  }
  return nullptr;
}

std::int64_t commits(const zorvik::testing::BackgroundProcess& p) {
  const std::string out = p.out();
  std::int64_t n = 0;
  for (std::size_t at = 0; (at = out.find("committed ", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

// The other application commits without pause while capture is installed,
// replaced and removed beside it: none of its writes fails, and every change
// captured carries its values exactly, blobs as their hex objects.
TEST_F(SourceTest, TheApplicationsWritesNeverFailWhileCaptureChangesBesideIt) {
  app(kWriterSchema);
  for (const char* table : {"kinds", "pairs"})
    ASSERT_TRUE(install_row_triggers_with_provenance(conn, table, "app", 0, "policy", 1));

  const auto stop = dir / "stop";
  zorvik::testing::BackgroundProcess writer({
      .args = {zorvik::testing::bin_path("zorvik-source-writer").string(), path.string(), stop.string(), "100"},
      .out = dir / "writer.out",
      .err = dir / "writer.err",
  });
  for (int round = 1; round <= 30; ++round) {
    // Each change of the capture waits for one more commit of the writer,
    // so the two take turns throughout.
    const auto seen = commits(writer);
    ASSERT_TRUE(zorvik::testing::eventually([&] { return commits(writer) > seen || !writer.running(); }))
        << writer.err();
    ASSERT_TRUE(writer.running()) << writer.err();
    for (const char* table : {"kinds", "pairs"}) {
      Status st;
      if (round % 3 == 0) {
        st = remove_row_triggers(conn, table);
      } else if (auto h = install_row_triggers_with_provenance(conn, table, "app", static_cast<unsigned>(round),
                                                               "policy", 1);
                 !h) {
        st = std::unexpected(h.error());
      }
      ASSERT_TRUE(st) << st.error().render();
    }
  }
  std::ofstream(stop).put('\n');
  ASSERT_EQ(writer.wait_exit(std::chrono::seconds(60)), 0) << writer.err();
  const std::int64_t total = commits(writer);
  ASSERT_GE(total, 100);
  EXPECT_EQ(app("SELECT count(*) FROM kinds"), std::to_string(total * kKinds) + "\n");

  auto kinds = journal("kinds");
  ASSERT_FALSE(kinds.empty());
  EXPECT_LT(kinds.size(), static_cast<std::size_t>(total * kKinds));  // nothing while capture was removed
  std::int64_t last_seq = 0;
  std::set<std::string> seen_kinds;
  for (const auto& e : kinds) {
    EXPECT_GT(e.commit_seq, last_seq);
    last_seq = e.commit_seq;
    ASSERT_EQ(e.op, "insert");
    EXPECT_EQ(e.source_alias, "app");
    const std::int64_t id = Json::parse(e.pk_json).at("id").get<std::int64_t>();
    const std::int64_t n = id / kKinds;
    const int k = static_cast<int>(id % kKinds);
    ASSERT_TRUE(e.row_json);
    const Json row = Json::parse(*e.row_json);
    EXPECT_EQ(row, (Json{{"id", id}, {"v", expected_json(n, k)}})) << "row " << id;
    const Json& v = row.at("v");
    seen_kinds.insert(v.is_object() ? "blob of " + std::to_string(v.at("$blob").get<std::string>().size() / 2)
                                    : std::string(v.type_name()) + " " + v.dump().substr(0, 4));
  }
  // The first commit, captured for certain, holds every kind.
  EXPECT_THAT(seen_kinds, ::testing::IsSupersetOf({"blob of 0", "blob of 2", "blob of 1048576", "null null",
                                                   "number -922", "number 9223", "number -0.2", "number 1e+3",
                                                   "string \"it'", "string \"\xc3\xbcn"}));

  // pairs: row n is inserted with the commit's value, given the next
  // commit's value by it and deleted by the one after; its key is (b, a),
  // its key JSON in column order.
  std::size_t inserts = 0, updates = 0, deletes = 0;
  for (const auto& e : journal("pairs")) {
    const std::int64_t b = Json::parse(e.pk_json).at("b").get<std::int64_t>();
    EXPECT_EQ(e.pk_json, "{\"a\":\"k" + std::to_string(b) + "\",\"b\":" + std::to_string(b) + "}");
    if (e.op == "delete") {
      ++deletes;
      EXPECT_FALSE(e.row_json);
      continue;
    }
    ASSERT_TRUE(e.row_json);
    const std::int64_t m = e.op == "insert" ? b : b + 1;
    e.op == "insert" ? ++inserts : ++updates;
    EXPECT_EQ(
        Json::parse(*e.row_json),
        (Json{{"a", "k" + std::to_string(b)}, {"b", b}, {"v", expected_json(m, static_cast<int>(m % (kKinds - 1)))}}))
        << e.op << " " << b;
  }
  EXPECT_GT(inserts, 0u);
  EXPECT_GT(updates, 0u);
  EXPECT_GT(deletes, 0u);
  EXPECT_FALSE(conn.in_transaction());
}
