// Cloud receipts for inventory reports and the schedule of status inquiries.

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "inventory/store/reports.hpp"

namespace zorvik_agent::inventory::store {

using namespace zorvik::sqlite;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

constexpr std::int64_t kUnknownBeforePark = 4;
constexpr std::size_t kRejectedKept = 3;

Status resend_all_chunks_conn(Database& db, const ReportRow& report, std::string_view now) {
  ZV_TRY(with_context(exec_bound(db, "UPDATE inventory_report_chunks SET acked = 0 WHERE report_pk = ?1", report.id),
                      "reset inventory report chunk ack state"));
  ZV_TRY(with_context(exec_bound(db, "UPDATE inventory_reports SET all_acked_at = NULL WHERE id = ?1", report.id),
                      "clear inventory report all-acked"));
  ZV_TRY(publish_unacked_chunks_conn(db, report, now));
  return {};
}

Status rebuild_from_conn(Database& db, std::string_view kind, const ReportRow& old, std::string_view new_id,
                         std::int64_t new_seq, std::string_view now) {
  TenantStamp tenant{old.device_id, old.project_id, old.fleet_id};
  auto pk = ZV_TRY(insert_report_row_conn(db, kind, old.topic, new_id, new_seq, old.digest, old.chunk_count,
                                          "in_flight", now, tenant));
  ReportRow fresh = old;
  fresh.id = pk;
  fresh.report_id = std::string(new_id);

  auto read = ZV_TRY(prepare_bound(
      db, "SELECT chunk_index, payload FROM inventory_report_chunks WHERE report_pk = ?1 ORDER BY chunk_index",
      old.id));
  auto chunks = ZV_TRY(query_all(read, [](const Statement& s) -> Result<std::pair<std::int64_t, std::string>> {
    auto i = ZV_TRY(s.column<std::int64_t>(0));
    auto p = ZV_TRY(s.column<std::string>(1));
    return std::pair{i, std::move(p)};
  }));
  for (const auto& [index, payload] : chunks) {
    auto j = zorvik::parse_json_strict(payload);
    if (!j) return fail(std::move(j.error()).context("parse inventory chunk payload for rebuild"));
    if (j->is_object()) {
      (*j)["report_id"] = std::string(new_id);
      if (j->contains("report_seq")) (*j)["report_seq"] = new_seq;
    }
    std::string rewritten;
    try {
      rewritten = j->dump();
    } catch (const std::exception& e) {
      return fail(zorvik::Error(e.what()).context("re-encode rewritten inventory chunk payload"));
    }
    ZV_TRY(with_context(exec_bound(db,
                                   "INSERT INTO inventory_report_chunks (report_pk, chunk_index, payload, acked) "
                                   "VALUES (?1, ?2, ?3, 0)",
                                   pk, index, rewritten),
                        "copy inventory report chunk for rebuild"));
    ZV_TRY(enqueue_chunk_conn(db, fresh, rewritten, now));
  }
  ZV_TRY(append_history_conn(db, kind, new_id, new_seq, old.digest, now));
  auto state = ZV_TRY(prepare_bound(db, "SELECT state FROM inventory_reports WHERE id = ?1", old.id));
  auto s = ZV_TRY(query_optional(state, [](const Statement& st) { return st.column<std::string>(0); }));
  if (s && *s == "in_flight") ZV_TRY(delete_report_conn(db, old.id));
  return {};
}

Status park_rejected_conn(Database& db, std::string_view kind, std::int64_t id,
                          const std::optional<std::string>& reason) {
  ZV_TRY(with_context(
      exec_bound(db, "UPDATE inventory_reports SET state = 'rejected', rejection_reason = ?2 WHERE id = ?1", id,
                 reason),
      "park rejected inventory report"));
  constexpr std::string_view kStale =
      "SELECT id FROM inventory_reports WHERE kind = ?1 AND state = 'rejected' AND id NOT IN ("
      "SELECT id FROM inventory_reports WHERE kind = ?1 AND state = 'rejected' ORDER BY id DESC LIMIT ?2)";
  ZV_TRY(with_context(exec_bound(db, fmt::format("DELETE FROM inventory_report_chunks WHERE report_pk IN ({})", kStale),
                                 kind, kRejectedKept),
                      "prune parked inventory report chunks"));
  return with_context(
      exec_bound(db, fmt::format("DELETE FROM inventory_reports WHERE id IN ({})", kStale), kind, kRejectedKept),
      "prune parked inventory reports");
}

Result<std::int64_t> bump_unknown_conn(Database& db, std::int64_t id) {
  ZV_TRY(with_context(
      exec_bound(db, "UPDATE inventory_reports SET consecutive_unknown = consecutive_unknown + 1 WHERE id = ?1", id),
      "bump inventory report unknown counter"));
  auto run = [&]() -> Result<std::int64_t> {
    auto stmt = ZV_TRY(prepare_bound(db, "SELECT consecutive_unknown FROM inventory_reports WHERE id = ?1", id));
    if (!ZV_TRY(stmt.step())) return fail("no inventory report row");
    return stmt.column<std::int64_t>(0);
  };
  return with_context(run(), "read inventory report unknown counter");
}

Status reset_unknown_conn(Database& db, std::int64_t id) {
  return with_context(exec_bound(db, "UPDATE inventory_reports SET consecutive_unknown = 0 WHERE id = ?1", id),
                      "reset inventory report unknown counter");
}

Result<std::int64_t> bump_meta_seq_conn(Database& db, std::string_view kind) {
  std::string_view table;
  if (kind == "software")
    table = "sw_inventory_meta";
  else if (kind == "hardware")
    table = "hw_inventory_meta";
  else if (kind == "policy")
    table = "policy_inventory_meta";
  else
    return fail(fmt::format("unknown inventory kind {}", kind));
  auto read = [&]() -> Result<std::int64_t> {
    auto stmt = ZV_TRY(db.prepare_cached(fmt::format("SELECT report_seq FROM {} WHERE id = 1", table)));
    auto v = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::int64_t>(0); }));
    return v.value_or(0);
  };
  std::int64_t next = ZV_TRY(with_context(read(), "read inventory meta report_seq")) + 1;
  ZV_TRY(with_context(exec_bound(db, fmt::format("UPDATE {} SET report_seq = ?1 WHERE id = 1", table), next),
                      "bump inventory meta report_seq"));
  return next;
}

Result<std::optional<std::int64_t>> history_local_seq_conn(Database& db, std::string_view kind,
                                                           std::string_view report_id) {
  auto run = [&]() -> Result<std::optional<std::int64_t>> {
    auto stmt = ZV_TRY(prepare_bound(
        db, "SELECT local_seq FROM inventory_report_history WHERE kind = ?1 AND report_id = ?2", kind, report_id));
    return query_optional(stmt, [](const Statement& s) { return s.column<std::int64_t>(0); });
  };
  return with_context(run(), "look up inventory report history");
}

std::int64_t connect_spread_secs(std::string_view report_id) {
  std::string text = std::string(report_id) + ":connect";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(n % 30);
}

}  // namespace

Result<ReceiptOutcome> InventoryStore::apply_receipt(std::string_view kind, const ReceiptInput& receipt,
                                                     std::string_view now) {
  // A re-issue needs a fresh id; it is made before the lock is taken.
  auto fresh_id = ZV_TRY(new_uuid_v4());
  return with_tx([&](Database& db) -> Result<ReceiptOutcome> {
    ZV_TRY(with_context(exec_bound(db,
                                   "INSERT INTO inventory_receipt_mode (kind, mode) VALUES (?1, 'supported') "
                                   "ON CONFLICT(kind) DO UPDATE SET mode = 'supported'",
                                   kind),
                        "persist inventory receipt mode"));
    auto report = ZV_TRY(find_report_conn(db, kind, receipt.report_id));
    if (!report || report->digest != receipt.digest || report->state != "in_flight") return receipt::Ignored{};
    const std::string& status = receipt.status;

    if (status == "committed") {
      auto decode = [&]() -> Result<bool> {
        auto stmt = ZV_TRY(prepare_bound(
            db, "SELECT payload FROM inventory_report_chunks WHERE report_pk = ?1 AND chunk_index = 0", report->id));
        if (!ZV_TRY(stmt.step())) return fail("report has no chunk 0");
        auto payload = ZV_TRY(stmt.column<std::string>(0));
        auto j = ZV_TRY(zorvik::parse_json_strict(payload));
        return j.is_object() && j.contains("excluded") && !j["excluded"].is_null();
      };
      bool partial = ZV_TRY(with_context(decode(), "decode committed inventory chunk coverage"));
      if (partial) {
        ZV_TRY(exec_bound(db,
                          "UPDATE inventory_receipt_mode SET committed_digest = NULL, committed_device_id = NULL, "
                          "committed_project_id = NULL, committed_fleet_id = NULL WHERE kind = ?1",
                          kind));
      } else {
        ZV_TRY(exec_bound(db,
                          "UPDATE inventory_receipt_mode SET committed_digest = ?2, committed_device_id = ?3, "
                          "committed_project_id = ?4, committed_fleet_id = ?5 WHERE kind = ?1",
                          kind, report->digest, report->device_id, report->project_id, report->fleet_id));
      }
      ZV_TRY(release_report_conn(db, kind, *report, now));
      return receipt::Released{};
    }
    if (status == "superseded") {
      if (receipt.superseded_by) {
        auto seq = ZV_TRY(history_local_seq_conn(db, kind, *receipt.superseded_by));
        if (seq && *seq > report->local_seq) {
          ZV_TRY(release_report_conn(db, kind, *report, now));
          return receipt::Released{};
        }
      }
      auto new_seq = ZV_TRY(bump_meta_seq_conn(db, kind));
      ZV_TRY(rebuild_from_conn(db, kind, *report, fresh_id, new_seq, now));
      return receipt::Rebuilt{fresh_id};
    }
    if (status == "incomplete") {
      ZV_TRY(reset_unknown_conn(db, report->id));
      ZV_TRY(resend_all_chunks_conn(db, *report, now));
      return receipt::Resent{};
    }
    if (status == "unknown") {
      auto n = ZV_TRY(bump_unknown_conn(db, report->id));
      if (n <= kUnknownBeforePark) {
        ZV_TRY(resend_all_chunks_conn(db, *report, now));
        return receipt::Resent{};
      }
      ZV_TRY(park_rejected_conn(db, kind, report->id, std::string("silent_after_resends")));
      bool promoted = ZV_TRY(promote_waiting_conn(db, kind, now));
      return receipt::Rejected{std::string(kind), promoted};
    }
    if (status == "rejected") {
      ZV_TRY(park_rejected_conn(db, kind, report->id, receipt.reason));
      bool promoted = ZV_TRY(promote_waiting_conn(db, kind, now));
      return receipt::Rejected{std::string(kind), promoted};
    }
    return receipt::Ignored{};
  });
}

Result<bool> InventoryStore::committed_baseline_matches(std::string_view kind, std::string_view digest,
                                                        const TenantStamp& t) {
  return with_tx([&](Database& db) -> Result<bool> {
    auto stmt = ZV_TRY(prepare_bound(db,
                                     "SELECT committed_digest, committed_device_id, committed_project_id, "
                                     "committed_fleet_id FROM inventory_receipt_mode "
                                     "WHERE kind = ?1 AND committed_digest IS NOT NULL",
                                     kind));
    if (!ZV_TRY(stmt.step())) return false;
    auto d = ZV_TRY(stmt.column<std::string>(0));
    auto device = ZV_TRY(stmt.column<std::optional<std::string>>(1));
    auto project = ZV_TRY(stmt.column<std::optional<std::string>>(2));
    auto fleet = ZV_TRY(stmt.column<std::optional<std::string>>(3));
    if (d != digest || device != t.device_id || project != t.project_id || fleet != t.fleet_id) return false;
    auto live = ZV_TRY(prepare_bound(
        db, "SELECT EXISTS (SELECT 1 FROM inventory_reports WHERE kind = ?1 AND state IN ('in_flight', 'waiting'))",
        kind));
    ZV_TRY(live.step());
    return !ZV_TRY(live.column<bool>(0));
  });
}

Result<std::vector<DueInquiry>> InventoryStore::due_inquiries(std::string_view cutoff) {
  return with_tx([&](Database& db) -> Result<std::vector<DueInquiry>> {
    auto stmt = ZV_TRY(prepare_bound(db,
                                     "SELECT kind, report_id, digest, chunk_count FROM inventory_reports "
                                     "WHERE state = 'in_flight' AND next_inquiry_at IS NOT NULL "
                                     "AND next_inquiry_at <= ?1",
                                     cutoff));
    return query_all(stmt, [](const Statement& s) -> Result<DueInquiry> {
      ColumnReader c(s);
      DueInquiry d;
      ZV_READ_COL(c, d, kind);
      ZV_READ_COL(c, d, report_id);
      ZV_READ_COL(c, d, digest);
      auto n = ZV_TRY(c.next<std::int64_t>());
      d.chunk_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
      return d;
    });
  });
}

Status InventoryStore::record_inquiry_attempt(std::string_view kind, std::string_view report_id, ReceiptsMode mode) {
  return with_tx([&](Database& db) -> Status {
    auto stmt = ZV_TRY(prepare_bound(
        db, "SELECT inquiry_attempts FROM inventory_reports WHERE kind = ?1 AND report_id = ?2", kind, report_id));
    auto prev = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::int64_t>(0); }));
    std::int64_t a = prev.value_or(0) + 1;
    std::int64_t cap = 1800;
    if (a >= 3 && mode == ReceiptsMode::Auto) cap = ZV_TRY(persisted_mode_conn(db, kind)) ? 1800 : 21600;
    std::int64_t delay = std::min<std::int64_t>(cap, 60LL << std::min<std::int64_t>(a, 20));
    return with_context(exec_bound(db,
                                   "UPDATE inventory_reports SET inquiry_attempts = ?3, next_inquiry_at = ?4 "
                                   "WHERE kind = ?1 AND report_id = ?2",
                                   kind, report_id, a, sortable_after_secs(delay)),
                        "record inventory status inquiry attempt");
  });
}

Status InventoryStore::reschedule_in_flight_inquiries() {
  return with_tx([&](Database& db) -> Status {
    auto stmt = ZV_TRY(db.prepare_cached("SELECT kind, report_id FROM inventory_reports WHERE state = 'in_flight'"));
    auto rows = ZV_TRY(query_all(stmt, [](const Statement& s) -> Result<std::pair<std::string, std::string>> {
      auto k = ZV_TRY(s.column<std::string>(0));
      auto r = ZV_TRY(s.column<std::string>(1));
      return std::pair{std::move(k), std::move(r)};
    }));
    for (const auto& [k, r] : rows) {
      ZV_TRY(exec_bound(db, "UPDATE inventory_reports SET next_inquiry_at = ?3 WHERE kind = ?1 AND report_id = ?2", k,
                        r, sortable_after_secs(connect_spread_secs(r))));
    }
    return {};
  });
}

}  // namespace zorvik_agent::inventory::store
