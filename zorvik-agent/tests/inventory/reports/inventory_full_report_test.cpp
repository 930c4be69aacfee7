// Full inventory reports: exclusion of oversized rows, the exclusion marker,
// packing into chunks, and staging in a real state.db.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "inventory/reports/full_report.hpp"
#include "support/inventory_store_fixture.hpp"
#include "support/log_file_capture.hpp"

namespace zorvik_agent::inventory {
namespace {

using zorvik_agent::testing::InventoryStoreTest;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kTopic = "devices/d1/inventory/report/full";
constexpr const char* kHwTopic = "devices/d1/inventory/report/hw-full";
constexpr const char* kPolicyTopic = "devices/d1/inventory/report/policy-full";

// A hardware row whose entry is {"kind":"k","name":"<name>","identifier":"<id>"}: 38 bytes plus the texts.
HardwareRow hw(std::string name, std::string id = "i") {
  HardwareRow r;
  r.kind = "k";
  r.name = std::move(name);
  r.identifier = std::move(id);
  r.collected_at = "2024-01-01T00:00:00Z";
  return r;
}

TEST(InventoryFullReport, ProbeAndReserveSizes) {
  EXPECT_EQ(chunk_probe(std::nullopt), 188u);
  EXPECT_EQ(chunk_probe(ExcludedMarker{UINT64_MAX, 131072, {}}), 188u + 80u);
  EXPECT_EQ(marker_reserve(131072), 4096u);
  EXPECT_EQ(marker_reserve(1000), 125u);
  // Below 640 bytes the marker's own size is larger than an eighth of the cap.
  EXPECT_EQ(marker_reserve(100), 80u - 3u);
}

TEST(InventoryFullReport, RowsWhoseLoneChunkPassesTheCapLessTheReserveAreExcluded) {
  // At M = 1000 the reserve is 125: a lone chunk of 875 bytes stays, 876 goes.
  const std::string fits(875 - 188 - 39, 'x');
  ASSERT_EQ(to_json(hw(fits)).size() + 188, 875u);
  std::vector<HardwareRow> rows{hw("a"), hw(fits), hw(fits + "y"), hw("b")};
  auto result = exclude_oversized(rows, 1000);
  ASSERT_EQ(result.kept.size(), 3u);
  EXPECT_EQ(result.kept[1].name, fits);
  EXPECT_EQ(result.kept[2].name, "b");
  ASSERT_EQ(result.excluded.size(), 1u);
  EXPECT_EQ(result.excluded[0], (ExcludedEntry{"k", std::nullopt, std::string(256, 'x'), std::nullopt, "i", 688}));
}

TEST(InventoryFullReport, ExcludedEntriesCarryTheFieldsOfTheirKindCutTo256Characters) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";
  EXPECT_EQ(truncated(e300), e256);
  EXPECT_EQ(truncated("short"), "short");

  InventoryRow sw;
  sw.kind = "application";
  sw.source = "";
  sw.name = e300;
  sw.version = std::string(2000, 'v');
  auto s = exclude_oversized(std::vector{sw}, 1000);
  ASSERT_EQ(s.excluded.size(), 1u);
  EXPECT_EQ(s.excluded[0].name, e256);
  EXPECT_EQ(s.excluded[0].source, std::nullopt);  // empty source left out
  EXPECT_EQ(s.excluded[0].version, std::string(256, 'v'));
  EXPECT_EQ(s.excluded[0].identifier, std::nullopt);

  HardwareRow h = hw(std::string(2000, 'n'), "");
  h.version = "";
  auto hx = exclude_oversized(std::vector{h}, 1000);
  ASSERT_EQ(hx.excluded.size(), 1u);
  EXPECT_EQ(hx.excluded[0].version, "");  // present even when empty
  EXPECT_EQ(hx.excluded[0].identifier, std::nullopt);

  PolicyRow p{.kind = "k", .source = "s", .scope = "x", .identifier = "id", .name = std::string(2000, 'n')};
  auto px = exclude_oversized(std::vector{p}, 1000);
  ASSERT_EQ(px.excluded.size(), 1u);
  EXPECT_EQ(px.excluded[0], (ExcludedEntry{"k", "s", std::string(256, 'n'), std::nullopt, "id", to_json(p).size()}));
}

TEST(InventoryFullReport, MarkerCountsEveryExcludedRowAndSamplesWhatFits) {
  std::vector<ExcludedEntry> excluded;
  for (int i = 0; i < 17; ++i)
    excluded.push_back(ExcludedEntry{"k", std::nullopt, fmt::format("n{}", i), std::nullopt, "id", 130000});
  auto m = build_excluded_marker(excluded, 17, 131072);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 17u);
  EXPECT_EQ(m->max_chunk_bytes, 131072u);
  ASSERT_EQ(m->entries.size(), 16u);
  EXPECT_EQ(m->entries[15].name, "n15");

  // At M = 1000 the 125-byte reserve holds the empty marker and one small sample only.
  auto small = build_excluded_marker(excluded, 17, 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->entries.size(), 1u);
  EXPECT_LE(chunk_probe(small) - 188, 125u);
  small->entries.push_back(excluded[1]);
  EXPECT_GT(chunk_probe(small) - 188, 125u);

  EXPECT_FALSE(build_excluded_marker({}, 0, 1000));
}

TEST(InventoryFullReport, ChunksAreWrittenByteForByte) {
  ReportChunk<HardwareRow> c{"rid", 4, 0, 1, "dg", {hw("a")}, std::nullopt};
  EXPECT_EQ(encode_chunk(c), R"({"report_id":"rid","report_seq":4,"chunk_index":0,"chunk_count":1,"digest":"dg",)"
                             R"("entries":[{"kind":"k","name":"a","identifier":"i"}]})");
  c.entries.clear();
  c.excluded = ExcludedMarker{2, 1000, {ExcludedEntry{"k", "s", "n", "v", "i", 9}}};
  EXPECT_EQ(encode_chunk(c),
            R"({"report_id":"rid","report_seq":4,"chunk_index":0,"chunk_count":1,"digest":"dg","entries":[],)"
            R"("excluded":{"count":2,"max_chunk_bytes":1000,"entries":[)"
            R"({"kind":"k","source":"s","name":"n","version":"v","identifier":"i","bytes":9}]}})");
}

TEST(InventoryFullReport, PackingIsGreedyAndCapsChunksAt400Entries) {
  std::vector<HardwareRow> small(401, hw("a"));
  auto chunks = *chunk_entries("rid", 1, "dg", small, 131072, std::nullopt);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].entries.size(), 400u);
  EXPECT_EQ(chunks[1].entries.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_count, 2);
  EXPECT_EQ(chunks[1].chunk_index, 1);

  // Every chunk is as full as the cap allows, measured with chunk_count 0.
  std::vector<HardwareRow> ten(10, hw("a"));
  auto packed = *chunk_entries("rid", 1, "dg", ten, 300, std::nullopt);
  for (auto& c : packed) c.chunk_count = 0;  // as measured
  std::size_t total = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    total += packed[i].entries.size();
    EXPECT_LE(encode_chunk(packed[i]).size(), 300u);
    if (i + 1 < packed.size()) {
      auto more = packed[i];
      more.entries.push_back(ten[0]);
      EXPECT_GT(encode_chunk(more).size(), 300u) << "chunk " << i << " could have taken one more";
    }
  }
  EXPECT_EQ(total, 10u);
  EXPECT_GT(packed.size(), 1u);

  // An entry larger than the cap still gets a chunk of its own.
  std::vector<HardwareRow> big{hw(std::string(500, 'x')), hw("a")};
  auto lone = *chunk_entries("rid", 1, "dg", big, 300, std::nullopt);
  ASSERT_EQ(lone.size(), 2u);
  EXPECT_EQ(lone[0].entries.size(), 1u);

  auto none = *chunk_entries("rid", 1, "dg", std::vector<HardwareRow>{}, 300, std::nullopt);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].chunk_count, 1);
  EXPECT_TRUE(none[0].entries.empty());
}

TEST(InventoryFullReport, ASoftwareEntryOverTheCapShipsAloneWithAWarning) {
  InventoryRow big{.kind = "application", .source = "npm", .name = std::string(400, 'n'), .scope = "machine"};
  InventoryRow small{.kind = "application", .source = "npm", .name = "s", .scope = "machine"};
  zorvik::testing::LogFileCapture log;
  auto chunks = *chunk_entries("rid", 1, "dg", std::vector<InventoryRow>{small, big, small}, 300, std::nullopt);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].entries, std::vector<InventoryRow>{big});
  EXPECT_TRUE(log.has("inventory entry alone exceeds the chunk cap; this chunk will be rejected by the transport"));
  EXPECT_TRUE(log.has("chunk_index=1"));
}

class InventoryFullReportStore : public InventoryStoreTest {
 protected:
  const TenantStamp tenant_{"d1", "p1", "f1"};

  InventoryRow sw(std::string name, std::string version = "1.0") {
    InventoryRow r;
    r.kind = "application";
    r.source = "npm";
    r.name = std::move(name);
    r.version = std::move(version);
    r.collected_at = "2024-01-01T00:00:00Z";
    return r;
  }
  void store_sw(const std::vector<InventoryRow>& rows) {
    ASSERT_TRUE(inventory_->replace_rows_of(store::RowsOf::source, {"npm"}, rows, tenant_));
  }
  std::vector<outbox::OutboxRow> outbox() { return *outbox_->outbox_drain_due(1000); }
};

TEST_F(InventoryFullReportStore, SoftwareReportIsStagedPublishedAndRecorded) {
  store_sw({sw("left-pad"), sw("a b", "")});
  auto payloads = enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, false);
  ASSERT_TRUE(payloads) << payloads.error().render();
  ASSERT_EQ(payloads->size(), 1u);

  const std::string line_ab =
      "application\x1fnpm\x1f"
      "a b\x1f\x1f\x1f\x1fpkg:npm/a%20b\x1f\x1fmachine" +
      std::string(9, '\x1f');
  const std::string line_lp =
      "application\x1fnpm\x1fleft-pad\x1f\x1f"
      "1.0\x1f\x1fpkg:npm/left-pad@1.0\x1f\x1fmachine" +
      std::string(9, '\x1f');
  const std::string digest = zorvik::sha256_hex(line_ab + "\n" + line_lp);
  auto meta = *inventory_->load_meta<InventoryRow>();
  EXPECT_EQ(meta.report_seq, 1);
  EXPECT_EQ(meta.digest, digest);
  EXPECT_EQ(meta.last_reported_digest, digest);

  auto parsed = zorvik::Json::parse((*payloads)[0]);
  const std::string id = parsed["report_id"];
  EXPECT_EQ(
      (*payloads)[0],
      R"({"report_id":")" + id + R"(","report_seq":1,"chunk_index":0,"chunk_count":1,"digest":")" + digest +
          R"(","entries":[)"
          R"({"kind":"application","source":"npm","name":"a b","version":"","arch":"","scope":"machine","purl":"pkg:npm/a%20b"},)"
          R"({"kind":"application","source":"npm","name":"left-pad","version":"1.0","arch":"","scope":"machine","purl":"pkg:npm/left-pad@1.0"}]})");

  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, kTopic);
  EXPECT_EQ(rows[0].payload, (*payloads)[0]);
  EXPECT_EQ(rows[0].project_id, "p1");

  // A second report while the first is in flight waits: staged, not queued.
  auto second = enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_TRUE(outbox().size() == 1u);
  EXPECT_EQ(inventory_->load_meta<InventoryRow>()->report_seq, 2);
}

TEST_F(InventoryFullReportStore, AnEmptyInventoryIsOneEmptyChunk) {
  auto payloads = *enqueue_full_report<PolicyRow>(*inventory_, tenant_, kPolicyTopic, 131072, false);
  ASSERT_EQ(payloads.size(), 1u);
  auto j = zorvik::Json::parse(payloads[0]);
  EXPECT_EQ(j["chunk_count"], 1);
  EXPECT_EQ(j["digest"], kEmptySha);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_FALSE(j.contains("excluded"));
  EXPECT_EQ(outbox().at(0).topic, kPolicyTopic);
}

TEST_F(InventoryFullReportStore, OversizedRowsAreLeftOutOfTheDigestAndMarkedInEveryChunk) {
  std::vector<HardwareRow> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(hw(fmt::format("row{:02}", i), fmt::format("id{:02}", i)));
  rows.push_back(hw(std::string(1000, 'x'), "zz-big"));
  ASSERT_TRUE(inventory_->replace_rows(rows, tenant_));

  auto payloads = *enqueue_full_report<HardwareRow>(*inventory_, tenant_, kHwTopic, 1000, false);
  ASSERT_GT(payloads.size(), 1u);
  std::vector<HardwareRow> kept(rows.begin(), rows.end() - 1);
  const std::string digest = digest_hex(kept);
  std::size_t entries = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto j = zorvik::Json::parse(payloads[i]);
    EXPECT_EQ(j["chunk_index"], i);
    EXPECT_EQ(j["chunk_count"], payloads.size());
    EXPECT_EQ(j["digest"], digest);
    EXPECT_EQ(j["excluded"]["count"], 1);
    EXPECT_EQ(j["excluded"]["max_chunk_bytes"], 1000);
    EXPECT_LE(payloads[i].size(), 1000u);
    entries += j["entries"].size();
  }
  EXPECT_EQ(entries, 40u);
}

TEST_F(InventoryFullReportStore, ARebuildOfRejectedContentStagesNothing) {
  store_sw({sw("left-pad")});
  auto first = *enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, false);
  auto j = zorvik::Json::parse(first.at(0));
  inventory::store::ReceiptInput receipt{"software", j["report_id"], j["digest"], "rejected", std::nullopt, "bad"};
  auto outcome = inventory_->apply_receipt("software", receipt,
                                           *zorvik_agent::store::rfc3339_sortable(zorvik::SystemTime::clock::now()));
  ASSERT_TRUE(outcome) << outcome.error().render();
  ASSERT_TRUE(std::holds_alternative<inventory::store::receipt::Rejected>(*outcome));
  const std::size_t queued = outbox().size();

  zorvik::testing::LogFileCapture log;
  auto rebuilt = enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, true);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->empty());
  EXPECT_TRUE(log.has("rejected content unchanged — not resubmitting (W8 review-4 item 5)"));
  EXPECT_EQ(inventory_->load_meta<InventoryRow>()->report_seq, 1);
  EXPECT_EQ(outbox().size(), queued);

  // Without the rebuild flag the same content goes out again under a new id.
  auto again = *enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(zorvik::Json::parse(again[0])["report_id"], j["report_id"]);
  EXPECT_EQ(inventory_->load_meta<InventoryRow>()->report_seq, 2);
  EXPECT_EQ(outbox().size(), queued + 1);

  // Changed content is rebuilt.
  store_sw({sw("left-pad", "2.0")});
  EXPECT_EQ(enqueue_full_report<InventoryRow>(*inventory_, tenant_, kTopic, 131072, true)->size(), 1u);
}

}  // namespace
}  // namespace zorvik_agent::inventory
