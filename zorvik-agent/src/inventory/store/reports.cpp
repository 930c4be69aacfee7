// The inventory report store: chunked full reports of each inventory kind,
// kept until the cloud settles them, one in flight and one waiting per kind.

#include "inventory/store/reports.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace zorvik_agent::inventory::store {

using namespace zorvik::sqlite;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

constexpr std::string_view kReportColumns =
    "id, report_id, local_seq, digest, chunk_count, state, topic, consecutive_unknown, device_id, project_id, "
    "fleet_id";
constexpr std::size_t kHistoryKept = 16;
constexpr std::string_view kLog = "zorvik_agent::ota::store";

Result<ReportRow> read_report(const Statement& s) {
  ColumnReader c(s);
  ReportRow r;
  ZV_READ_COL(c, r, id);
  ZV_READ_COL(c, r, report_id);
  ZV_READ_COL(c, r, local_seq);
  ZV_READ_COL(c, r, digest);
  auto count = ZV_TRY(c.next<std::int64_t>());
  if (count < 0 || count > UINT32_MAX) return fail(fmt::format("chunk_count {} out of range", count));
  r.chunk_count = static_cast<std::uint32_t>(count);
  ZV_READ_COL(c, r, state);
  ZV_READ_COL(c, r, topic);
  ZV_READ_COL(c, r, consecutive_unknown);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  return r;
}

std::string now_sortable() {
  return zorvik::rfc3339_sortable(zorvik::now());
}

}  // namespace

std::optional<std::string> kind_for_full_report_topic(std::string_view topic) {
  std::optional<std::string> found;
  for_each_kind([&]<class Row>() {
    constexpr std::string_view suffix = Kind<Row>::texts.full_topic_suffix;
    if (topic == suffix ||
        (topic.size() > suffix.size() && topic.ends_with(suffix) && topic[topic.size() - suffix.size() - 1] == '/'))
      found = std::string(Kind<Row>::texts.name);
  });
  return found;
}

std::int64_t jittered_pct_secs(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[static_cast<std::size_t>(i)];
  return 48 + static_cast<std::int64_t>(n % 24);
}

std::string sortable_after_secs(std::int64_t secs) {
  return zorvik::rfc3339_sortable(zorvik::now() + std::chrono::seconds(secs));
}

Result<std::string> new_uuid_v4() {
  auto id = zorvik::uuid_v4();
  if (!id) return fail("generate report id");
  return id;
}

// ---- connection-level steps ----------------------------------------------------

Result<std::optional<ReportRow>> find_report_conn(Database& db, std::string_view kind, std::string_view report_id) {
  auto run = [&]() -> Result<std::optional<ReportRow>> {
    auto stmt = ZV_TRY(prepare_bound(
        db, fmt::format("SELECT {} FROM inventory_reports WHERE kind = ?1 AND report_id = ?2", kReportColumns), kind,
        report_id));
    return query_optional(stmt, read_report);
  };
  return with_context(run(), "look up inventory report");
}

Result<std::optional<ReportRow>> find_state_conn(Database& db, std::string_view kind, std::string_view state) {
  auto run = [&]() -> Result<std::optional<ReportRow>> {
    auto stmt = ZV_TRY(prepare_bound(
        db, fmt::format("SELECT {} FROM inventory_reports WHERE kind = ?1 AND state = ?2 LIMIT 1", kReportColumns),
        kind, state));
    return query_optional(stmt, read_report);
  };
  return with_context(run(), "look up inventory report by state");
}

Result<std::int64_t> insert_report_row_conn(Database& db, std::string_view kind, std::string_view topic,
                                            std::string_view report_id, std::int64_t local_seq, std::string_view digest,
                                            std::uint32_t chunk_count, std::string_view state,
                                            std::string_view created_at, const TenantStamp& t) {
  ZV_TRY(
      with_context(exec_bound(db,
                              "INSERT INTO inventory_reports (kind, report_id, local_seq, digest, chunk_count, state, "
                              "created_at, topic, device_id, project_id, fleet_id) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                              kind, report_id, local_seq, digest, chunk_count, state, created_at, topic, t.device_id,
                              t.project_id, t.fleet_id),
                   "insert inventory report"));
  return db.last_insert_rowid();
}

Status delete_report_conn(Database& db, std::int64_t id) {
  ZV_TRY(with_context(exec_bound(db, "DELETE FROM inventory_report_chunks WHERE report_pk = ?1", id),
                      "delete inventory report chunks"));
  return with_context(exec_bound(db, "DELETE FROM inventory_reports WHERE id = ?1", id), "delete inventory report");
}

Status append_history_conn(Database& db, std::string_view kind, std::string_view report_id, std::int64_t local_seq,
                           std::string_view digest, std::string_view created_at) {
  ZV_TRY(with_context(exec_bound(db,
                                 "INSERT OR REPLACE INTO inventory_report_history (kind, report_id, local_seq, digest, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 kind, report_id, local_seq, digest, created_at),
                      "append inventory report history"));
  return with_context(exec_bound(db,
                                 "DELETE FROM inventory_report_history WHERE kind = ?1 AND report_id NOT IN ("
                                 "SELECT report_id FROM inventory_report_history WHERE kind = ?1 "
                                 "ORDER BY local_seq DESC LIMIT ?2)",
                                 kind, kHistoryKept),
                      "prune inventory report history");
}

Status enqueue_chunk_conn(Database& db, const ReportRow& report, std::string_view payload, std::string_view now) {
  const TenantStamp tenant{report.device_id, report.project_id, report.fleet_id};
  ZV_TRY(zorvik_agent::outbox::Outbox::insert_conn(db, report.topic, payload, tenant, std::nullopt, false, now, now,
                                                   "enqueue inventory report chunk"));
  return {};
}

Result<std::int64_t> publish_unacked_chunks_conn(Database& db, const ReportRow& report, std::string_view now) {
  auto stmt = ZV_TRY(prepare_bound(
      db, "SELECT payload FROM inventory_report_chunks WHERE report_pk = ?1 AND acked = 0 ORDER BY chunk_index",
      report.id));
  auto payloads = ZV_TRY(query_all(stmt, [](const Statement& s) { return s.column<std::string>(0); }));
  for (const auto& p : payloads) ZV_TRY(enqueue_chunk_conn(db, report, p, now));
  return static_cast<std::int64_t>(payloads.size());
}

Status release_report_conn(Database& db, std::string_view kind, const ReportRow& report, std::string_view now) {
  ZV_TRY(delete_report_conn(db, report.id));
  ZV_TRY(promote_waiting_conn(db, kind, now));
  return {};
}

Result<bool> promote_waiting_conn(Database& db, std::string_view kind, std::string_view now) {
  auto waiting = ZV_TRY(find_state_conn(db, kind, "waiting"));
  if (!waiting) return false;
  ZV_TRY(with_context(exec_bound(db, "UPDATE inventory_reports SET state = 'in_flight' WHERE id = ?1", waiting->id),
                      "promote waiting inventory report"));
  waiting->state = "in_flight";
  ZV_TRY(publish_unacked_chunks_conn(db, *waiting, now));
  return true;
}

Result<bool> persisted_mode_conn(Database& db, std::string_view kind) {
  auto run = [&]() -> Result<bool> {
    auto stmt = ZV_TRY(prepare_bound(db, "SELECT mode FROM inventory_receipt_mode WHERE kind = ?1", kind));
    auto mode = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); }));
    return mode && *mode == "supported";
  };
  return with_context(run(), "read inventory receipt mode");
}

Result<bool> is_all_acked_conn(Database& db, std::int64_t id) {
  auto run = [&]() -> Result<bool> {
    auto stmt = ZV_TRY(prepare_bound(db, "SELECT all_acked_at IS NOT NULL FROM inventory_reports WHERE id = ?1", id));
    auto v = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<bool>(0); }));
    return v.value_or(false);
  };
  return with_context(run(), "read inventory report all-acked state");
}

Result<std::optional<ChunkAck>> mark_chunk_acked_conn(Database& db, std::string_view kind, std::string_view payload,
                                                      std::string_view ack_time, ReceiptsMode mode) {
  using Out = std::optional<ChunkAck>;
  auto parsed = zorvik::parse_json_strict(payload);
  if (!parsed) return fail(std::move(parsed.error()).context("parse inventory chunk payload"));
  const auto& j = *parsed;
  if (!j.is_object()) return Out();
  auto rid = j.find("report_id");
  auto idx = j.find("chunk_index");
  if (rid == j.end() || !rid->is_string()) return Out();
  if (idx == j.end() || !idx->is_number_integer()) return Out();
  // An unsigned value above the signed range is not a usable index.
  if (idx->is_number_unsigned() && idx->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return Out();
  std::string report_id = rid->get<std::string>();
  std::int64_t chunk_index = idx->get<std::int64_t>();

  auto report = ZV_TRY(find_report_conn(db, kind, report_id));
  if (!report || report->state != "in_flight") return Out();
  ZV_TRY(with_context(
      exec_bound(db, "UPDATE inventory_report_chunks SET acked = 1 WHERE report_pk = ?1 AND chunk_index = ?2",
                 report->id, chunk_index),
      "mark inventory report chunk acked"));
  auto count_run = [&]() -> Result<bool> {
    auto stmt = ZV_TRY(prepare_bound(
        db, "SELECT COUNT(*), COALESCE(SUM(acked), 0) FROM inventory_report_chunks WHERE report_pk = ?1", report->id));
    ZV_TRY(stmt.step());
    auto count = ZV_TRY(stmt.column<std::int64_t>(0));
    auto acked = ZV_TRY(stmt.column<std::int64_t>(1));
    return count > 0 && acked == count;
  };
  bool complete = ZV_TRY(with_context(count_run(), "count acked inventory report chunks"));
  if (complete) {
    std::string next_inquiry = sortable_after_secs(jittered_pct_secs(report_id + ":first-inquiry"));
    ZV_TRY(with_context(
        exec_bound(db, "UPDATE inventory_reports SET all_acked_at = ?2, next_inquiry_at = ?3 WHERE id = ?1", report->id,
                   ack_time, next_inquiry),
        "record inventory report all-acked"));
    if (mode == ReceiptsMode::Auto && !ZV_TRY(persisted_mode_conn(db, kind)) &&
        ZV_TRY(find_state_conn(db, kind, "waiting"))) {
      ZV_TRY(release_report_conn(db, kind, *report, ack_time));
      return Out();
    }
  }
  return Out(ChunkAck{std::move(report_id), complete});
}

// ---- store operations -------------------------------------------------------------

Result<StagedReport> InventoryStore::stage_report(std::string_view kind, std::string_view topic,
                                                  std::string_view report_id, std::int64_t local_seq,
                                                  std::string_view digest, const std::vector<std::string>& payloads,
                                                  const TenantStamp& tenant) {
  std::string created_at = now_sortable();
  ReceiptsMode mode = receipts_mode();
  if (payloads.size() > UINT32_MAX) return fail("too many inventory report chunks");
  auto chunk_count = static_cast<std::uint32_t>(payloads.size());
  return with_tx([&](Database& db) -> Result<StagedReport> {
    auto in_flight = ZV_TRY(find_state_conn(db, kind, "in_flight"));
    std::string_view state = "in_flight";
    if (in_flight) {
      state = "waiting";
      if (mode == ReceiptsMode::Auto && !ZV_TRY(persisted_mode_conn(db, kind)) &&
          ZV_TRY(is_all_acked_conn(db, in_flight->id))) {
        // Receipts are not confirmed for this kind: a delivered report gives way.
        ZV_TRY(delete_report_conn(db, in_flight->id));
        state = "in_flight";
      }
    }
    if (state == "waiting") {
      if (auto older = ZV_TRY(find_state_conn(db, kind, "waiting"))) ZV_TRY(delete_report_conn(db, older->id));
    }
    auto pk = ZV_TRY(
        insert_report_row_conn(db, kind, topic, report_id, local_seq, digest, chunk_count, state, created_at, tenant));
    auto insert = ZV_TRY(db.prepare_cached(
        "INSERT INTO inventory_report_chunks (report_pk, chunk_index, payload, acked) VALUES (?1, ?2, ?3, 0)"));
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto one = [&]() -> Status {
        ZV_TRY(insert.reset());
        ZV_TRY(insert.bind_all(pk, static_cast<std::int64_t>(i), payloads[i]));
        return insert.run();
      };
      ZV_TRY(with_context(one(), "persist inventory report chunk"));
    }
    ZV_TRY(append_history_conn(db, kind, report_id, local_seq, digest, created_at));
    return StagedReport{std::string(report_id), std::string(digest), local_seq, chunk_count, state == "in_flight"};
  });
}

Status InventoryStore::publish_chunks(std::string_view kind, std::string_view report_id) {
  std::string now = now_sortable();
  return with_tx([&](Database& db) -> Status {
    auto report = ZV_TRY(find_report_conn(db, kind, report_id));
    if (report) ZV_TRY(publish_unacked_chunks_conn(db, *report, now));
    return {};
  });
}

Status release_if_legacy(zorvik_agent::store::Database& database, ReceiptsMode mode, std::string_view kind,
                         std::string_view report_id) {
  if (mode != ReceiptsMode::Off) return {};
  std::string now = now_sortable();
  return database.with_tx([&](Database& db) -> Status {
    auto report = ZV_TRY(find_report_conn(db, kind, report_id));
    if (report && report->state == "in_flight") ZV_TRY(release_report_conn(db, kind, *report, now));
    return {};
  });
}

void register_inventory_chunk_delivery(zorvik_agent::outbox::Outbox& outbox,
                                       std::shared_ptr<zorvik_agent::store::Database> database,
                                       std::shared_ptr<const std::atomic<ReceiptsMode>> mode) {
  using zorvik_agent::outbox::AfterCommit;
  using zorvik_agent::outbox::RetiredRow;
  // The bookkeeping runs under a savepoint, so that a failure part-way leaves
  // the report tables as they were; the row is retired either way.
  auto retired = [database, mode](Database& db, const RetiredRow& row, const std::string& reported_at,
                                  AfterCommit& after) -> Status {
    const auto kind = kind_for_full_report_topic(row.topic);
    if (!kind) return {};
    const ReceiptsMode now_mode = mode->load(std::memory_order_relaxed);
    auto ack = [&]() -> Result<std::optional<ChunkAck>> {
      ZV_TRY(db.run_cached("SAVEPOINT chunk_ack"));
      auto r = mark_chunk_acked_conn(db, *kind, row.payload, reported_at, now_mode);
      if (!r) {
        (void)db.run_cached("ROLLBACK TO chunk_ack");
        (void)db.run_cached("RELEASE chunk_ack");
        return r;
      }
      ZV_TRY(db.run_cached("RELEASE chunk_ack"));
      return r;
    };
    auto r = ack();
    if (!r) {
      zorvik::log::warn(kLog, "inventory report chunk-ack bookkeeping failed",
                        {{"kind", *kind}, {"error", r.error().render()}});
      return {};
    }
    if (!*r || !(*r)->complete) return {};
    after.push_back([database, mode, kind = *kind, report_id = std::move((*r)->report_id)] {
      if (auto done = release_if_legacy(*database, mode->load(std::memory_order_relaxed), kind, report_id); !done) {
        zorvik::log::warn(kLog, "inventory report legacy-release failed",
                          {{"kind", kind}, {"report_id", report_id}, {"error", done.error().render()}});
      }
    });
    return {};
  };
  outbox.register_delivery_hook(
      "inventory",
      zorvik_agent::outbox::DeliveryHook{
          .claims = [](std::string_view topic, bool, bool) { return kind_for_full_report_topic(topic).has_value(); },
          .reads_payload = true,
          .retired = std::move(retired)});
}

InventoryStore::InventoryStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox)
    : Repository(outbox->database()), outbox_(std::move(outbox)) {
  register_inventory_chunk_delivery(*outbox_, database_, receipts_mode_);
}

Status InventoryStore::release_if_legacy(std::string_view kind, std::string_view report_id) {
  return store::release_if_legacy(*database_, receipts_mode(), kind, report_id);
}

Result<std::vector<std::string>> InventoryStore::rejected_digests(std::string_view kind) {
  return with_tx([&](Database& db) -> Result<std::vector<std::string>> {
    auto stmt =
        ZV_TRY(prepare_bound(db, "SELECT digest FROM inventory_reports WHERE kind = ?1 AND state = 'rejected'", kind));
    return query_all(stmt, [](const Statement& s) { return s.column<std::string>(0); });
  });
}

Result<KindStatus> InventoryStore::kind_status(std::string_view kind) {
  return with_tx([&](Database& db) -> Result<KindStatus> {
    KindStatus st;
    auto flight = ZV_TRY(prepare_bound(
        db, "SELECT report_id, created_at FROM inventory_reports WHERE kind = ?1 AND state = 'in_flight' LIMIT 1",
        kind));
    if (ZV_TRY(flight.step())) {
      st.in_flight_report_id = ZV_TRY(flight.column<std::string>(0));
      st.in_flight_created_at = ZV_TRY(flight.column<std::string>(1));
    }
    st.waiting_present = ZV_TRY(find_state_conn(db, kind, "waiting")).has_value();
    auto rejected = ZV_TRY(
        prepare_bound(db, "SELECT COUNT(*) FROM inventory_reports WHERE kind = ?1 AND state = 'rejected'", kind));
    ZV_TRY(rejected.step());
    st.parked_rejected = ZV_TRY(rejected.column<std::int64_t>(0));
    st.receipt_mode = ZV_TRY(persisted_mode_conn(db, kind)) ? "supported" : "unknown";
    return st;
  });
}

}  // namespace zorvik_agent::inventory::store
