#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "support/inventory_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::inventory::store;
using zorvik_agent::store::TenantStamp;
using zorvik_agent::testing::InventoryStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};
constexpr const char* kTopic = "d/inventory/report/full";
constexpr const char* kNow = "2026-01-01T00:00:00.000000000Z";

// "r7" and the like. Wherever GCC 12 inlines the concatenation it warns
// falsely (-Wrestrict); the pragma here covers every such call site.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string numbered(const char* prefix, int n) {
  return prefix + std::to_string(n);
}
#pragma GCC diagnostic pop

class Receipts : public InventoryStoreTest {
 protected:
  void SetUp() override {
    InventoryStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The meta row the inventory service creates with its first reservation.
    ASSERT_TRUE(inventory_->reserve_report_seq<zorvik_agent::inventory::store::InventoryRow>("d0", kTenant));
  }
  void stage(const std::string& id, std::int64_t seq, std::vector<std::string> payloads = {}) {
    if (payloads.empty()) {
      for (int i = 0; i < 2; ++i) {
        payloads.push_back(nlohmann::json{{"report_id", id}, {"chunk_index", i}, {"report_seq", seq}}.dump());
      }
    }
    auto r = inventory_->stage_report("software", kTopic, id, seq, "digest-" + id, payloads, kTenant);
    ASSERT_TRUE(r) << r.error().render();
  }
  ReceiptOutcome receipt(const std::string& id, const std::string& status,
                         std::optional<std::string> superseded_by = std::nullopt,
                         std::optional<std::string> reason = std::nullopt, std::string digest = "") {
    ReceiptInput in{"software",       id, digest.empty() ? "digest-" + id : digest, status, std::move(superseded_by),
                    std::move(reason)};
    auto r = inventory_->apply_receipt("software", in, kNow);
    EXPECT_TRUE(r) << r.error().render();
    return r.value_or(receipt::Ignored{});
  }
  std::vector<std::string> take_outbox() {
    std::vector<std::string> out;
    auto rows = *outbox_->outbox_drain_due(1000);
    for (const auto& r : rows) {
      out.push_back(r.payload);
      auto db = connect();
      (void)db.exec("DELETE FROM ota_report_outbox WHERE id = " + std::to_string(r.id));
    }
    return out;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    if (!*stmt.step()) return std::nullopt;
    return *stmt.column<std::optional<std::string>>(0);
  }
};

}  // namespace

TEST_F(Receipts, CommittedSetsOrClearsTheBaselineAndPromotesWaiting) {
  struct Case {
    std::string chunk0;
    bool baseline;
  };
  const Case cases[] = {
      {R"({"report_id":"r","chunk_index":0})", true},
      {R"({"report_id":"r","chunk_index":0,"excluded":null})", true},
      {R"({"report_id":"r","chunk_index":0,"excluded":[]})", false},
      {R"({"report_id":"r","chunk_index":0,"excluded":{"n":1}})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = numbered("r", n), next = numbered("w", n);
    stage(id, 10 * n + 1, {c.chunk0});
    stage(next, 10 * n + 2);
    take_outbox();
    EXPECT_EQ(receipt(id, "committed"), ReceiptOutcome(receipt::Released{})) << c.chunk0;
    EXPECT_EQ(text("SELECT state FROM inventory_reports WHERE report_id = '" + next + "'"), "in_flight");
    EXPECT_EQ(take_outbox().size(), 2u);
    auto committed = text("SELECT committed_digest FROM inventory_receipt_mode WHERE kind = 'software'");
    EXPECT_EQ(committed.has_value(), c.baseline) << c.chunk0;
    // Settle the promoted one so the next case starts clean.
    ASSERT_TRUE(
        database_->with_tx([&](zorvik::sqlite::Database& db) { return db.exec("DELETE FROM inventory_reports"); }));
    ++n;
  }
}

TEST_F(Receipts, BaselineMatchesOnlyWithSameTenantAndNothingPending) {
  stage("r1", 1, {R"({"report_id":"r1","chunk_index":0})"});
  EXPECT_FALSE(*inventory_->committed_baseline_matches("software", "digest-r1", kTenant));
  receipt("r1", "committed");
  EXPECT_TRUE(*inventory_->committed_baseline_matches("software", "digest-r1", kTenant));
  EXPECT_FALSE(*inventory_->committed_baseline_matches("software", "other", kTenant));
  EXPECT_FALSE(*inventory_->committed_baseline_matches("software", "digest-r1", {"dev-1", std::nullopt, std::nullopt}));
  EXPECT_FALSE(*inventory_->committed_baseline_matches("software", "digest-r1", {"dev-1", "proj", "fleet"}));
  stage("r2", 2);
  EXPECT_FALSE(*inventory_->committed_baseline_matches("software", "digest-r1", kTenant));
}

TEST_F(Receipts, SupersededByNewerHistoryEntryReleases) {
  stage("r1", 5);
  stage("r2", 6);
  EXPECT_EQ(receipt("r1", "superseded", "r2"), ReceiptOutcome(receipt::Released{}));
  EXPECT_EQ(text("SELECT state FROM inventory_reports WHERE report_id = 'r2'"), "in_flight");
}

TEST_F(Receipts, SupersededOtherwiseReissuesUnderANewId) {
  for (std::optional<std::string> by :
       {std::optional<std::string>(), std::optional<std::string>("nobody"), std::optional<std::string>("older")}) {
    ASSERT_TRUE(database_->with_tx([](zorvik::sqlite::Database& db) {
      return db.exec(
          "DELETE FROM inventory_reports; DELETE FROM inventory_report_chunks; "
          "DELETE FROM ota_report_outbox; DELETE FROM inventory_report_history");
    }));
    stage("older", 3);
    ASSERT_TRUE(database_->with_tx([](zorvik::sqlite::Database& db) {
      return db.exec(
          "DELETE FROM inventory_report_chunks WHERE report_pk IN "
          "(SELECT id FROM inventory_reports WHERE report_id = 'older'); "
          "DELETE FROM inventory_reports WHERE report_id = 'older'");
    }));
    std::vector<std::string> payloads = {R"({"report_id":"r1","chunk_index":0,"report_seq":4,"b":1,"a":2})",
                                         R"({"chunk_index":1})"};
    stage("r1", 4, payloads);
    take_outbox();
    auto seq_before = number("SELECT report_seq FROM sw_inventory_meta");

    auto out = receipt("r1", "superseded", by);
    ASSERT_TRUE(std::holds_alternative<receipt::Rebuilt>(out));
    std::string fresh = std::get<receipt::Rebuilt>(out).new_report_id;
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(number("SELECT report_seq FROM sw_inventory_meta"), seq_before + 1);
    EXPECT_FALSE(text("SELECT state FROM inventory_reports WHERE report_id = 'r1'"));
    EXPECT_EQ(text("SELECT state FROM inventory_reports WHERE report_id = '" + fresh + "'"), "in_flight");
    EXPECT_EQ(text("SELECT digest FROM inventory_reports WHERE report_id = '" + fresh + "'"), "digest-r1");
    EXPECT_EQ(text("SELECT topic FROM inventory_reports WHERE report_id = '" + fresh + "'"), kTopic);
    auto seq = seq_before + 1;
    std::vector<std::string> expected = {
        nlohmann::json{{"a", 2}, {"b", 1}, {"chunk_index", 0}, {"report_id", fresh}, {"report_seq", seq}}.dump(),
        nlohmann::json{{"chunk_index", 1}, {"report_id", fresh}}.dump()};
    EXPECT_EQ(take_outbox(), expected);
    EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_chunks"), 2);
  }
}

TEST_F(Receipts, UnknownFourTimesResendsThenTheFifthParks) {
  stage("r1", 1);
  stage("w", 2);
  take_outbox();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(receipt("r1", "unknown"), ReceiptOutcome(receipt::Resent{})) << i;
    EXPECT_EQ(take_outbox().size(), 2u);
  }
  EXPECT_EQ(receipt("r1", "unknown"), ReceiptOutcome(receipt::Rejected{"software", true}));
  EXPECT_EQ(text("SELECT rejection_reason FROM inventory_reports WHERE report_id = 'r1'"), "silent_after_resends");
  EXPECT_EQ(text("SELECT state FROM inventory_reports WHERE report_id = 'w'"), "in_flight");
  EXPECT_EQ(*inventory_->rejected_digests("software"), std::vector<std::string>{"digest-r1"});
}

TEST_F(Receipts, IncompleteRestartsTheUnknownCount) {
  stage("r1", 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receipt("r1", "unknown"), ReceiptOutcome(receipt::Resent{}));
  EXPECT_EQ(receipt("r1", "incomplete"), ReceiptOutcome(receipt::Resent{}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(receipt("r1", "unknown"), ReceiptOutcome(receipt::Resent{}));
  // Resending clears the delivered state.
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE all_acked_at IS NULL"), 1);
}

TEST_F(Receipts, RejectedParksAndKeepsThreeNewest) {
  for (int i = 1; i <= 4; ++i) {
    std::string id = numbered("r", i);
    stage(id, i);
    EXPECT_EQ(receipt(id, "rejected", std::nullopt, "bad"), ReceiptOutcome(receipt::Rejected{"software", false}));
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_reports WHERE state = 'rejected'"), 3);
  EXPECT_FALSE(text("SELECT state FROM inventory_reports WHERE report_id = 'r1'"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory_report_chunks"), 6);
  EXPECT_EQ(inventory_->kind_status("software")->parked_rejected, 3);
  EXPECT_EQ(inventory_->kind_status("software")->receipt_mode, "supported");
}

TEST_F(Receipts, MismatchedOrMeaninglessReceiptsAreIgnoredButMarkTheKind) {
  stage("r1", 1);
  EXPECT_EQ(receipt("r1", "committed", std::nullopt, std::nullopt, "another-digest"),
            ReceiptOutcome(receipt::Ignored{}));
  EXPECT_EQ(receipt("r1", "accepted"), ReceiptOutcome(receipt::Ignored{}));
  EXPECT_EQ(receipt("nope", "committed"), ReceiptOutcome(receipt::Ignored{}));
  EXPECT_EQ(text("SELECT mode FROM inventory_receipt_mode WHERE kind = 'software'"), "supported");
  EXPECT_EQ(text("SELECT state FROM inventory_reports WHERE report_id = 'r1'"), "in_flight");
}

TEST_F(Receipts, InquiryDelaysGrowAndCapByMode) {
  struct Case {
    bool confirmed;
    ReceiptsMode mode;
    std::vector<std::int64_t> delays;  // after attempts 1, 2, ...
  };
  const Case cases[] = {
      {true, ReceiptsMode::Auto, {120, 240, 480, 960, 1800, 1800}},
      {false, ReceiptsMode::Auto, {120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600, 21600}},
      {false, ReceiptsMode::Required, {120, 240, 480, 960, 1800, 1800, 1800, 1800, 1800}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(database_->with_tx([](zorvik::sqlite::Database& db) {
      return db.exec("DELETE FROM inventory_reports; DELETE FROM inventory_receipt_mode");
    }));
    if (c.confirmed) {
      ASSERT_TRUE(database_->with_tx([](zorvik::sqlite::Database& db) {
        return db.exec("INSERT INTO inventory_receipt_mode (kind, mode) VALUES ('software', 'supported')");
      }));
    }
    stage("r1", 1);
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      auto before = zorvik::now();
      ASSERT_TRUE(inventory_->record_inquiry_attempt("software", "r1", c.mode));
      auto at = *zorvik::parse_rfc3339(*text("SELECT next_inquiry_at FROM inventory_reports"));
      auto delay = std::chrono::duration_cast<std::chrono::seconds>(at - before).count();
      EXPECT_GE(delay, c.delays[i] - 1) << "attempt " << i + 1;
      EXPECT_LE(delay, c.delays[i] + 30) << "attempt " << i + 1;
    }
  }
  ASSERT_TRUE(inventory_->record_inquiry_attempt("software", "missing", ReceiptsMode::Auto));
}

TEST_F(Receipts, DueInquiriesAndReconnectSpread) {
  stage("r1", 1);
  stage("w", 2);
  EXPECT_TRUE(inventory_->due_inquiries("9999")->empty());
  ASSERT_TRUE(inventory_->reschedule_in_flight_inquiries());
  auto first = *text("SELECT next_inquiry_at FROM inventory_reports WHERE report_id = 'r1'");
  EXPECT_FALSE(text("SELECT next_inquiry_at FROM inventory_reports WHERE report_id = 'w'"));
  auto delay = *zorvik::parse_rfc3339(first) - zorvik::now();
  EXPECT_LT(delay, std::chrono::seconds(30));
  // The spread is whole seconds, fixed per report id: the fraction is the clock's.

  auto due = *inventory_->due_inquiries("9999");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (DueInquiry{"software", "r1", "digest-r1", 2}));
  EXPECT_TRUE(inventory_->due_inquiries("2000-01-01T00:00:00.000000000Z")->empty());

  // A second reconnect gives the same offset from its own now.
  auto offset = [&] {
    auto before = zorvik::now();
    EXPECT_TRUE(inventory_->reschedule_in_flight_inquiries());
    auto at = *zorvik::parse_rfc3339(*text("SELECT next_inquiry_at FROM inventory_reports WHERE report_id = 'r1'"));
    return std::chrono::duration_cast<std::chrono::seconds>(at - before).count();
  };
  auto a = offset();
  auto b = offset();
  EXPECT_LE(std::abs(a - b), 1);
}
