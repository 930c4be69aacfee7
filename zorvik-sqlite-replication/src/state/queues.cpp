// The durable work queues of the state store (offline buffer, outgoing
// intents, pending uploads) and the quarantine of work taken out of delivery.

#include <fmt/format.h>

#include "common/log.hpp"
#include "state/meta_keys.hpp"
#include "state/state_store.hpp"

namespace zorvik::sqlite_replication::state {

using detail::key_for;
using sqlite::exec_bound;
using sqlite::prepare_bound;
using sqlite::query_optional;
using sqlite::query_value;

namespace {

constexpr std::string_view kLogTarget = "sqlite_replication::state";

constexpr std::string_view kIntentColumns =
    "source_table, intent_kind, topic, payload, last_commit_seq, journal_epoch, schema_hash, next_batch_seq, "
    "cursor_ts, cursor_row_id, source_row_id, cursor_ts_raw";
constexpr std::string_view kUploadColumns =
    "batch_id, source_table, segment_kind, object_data, last_commit_seq, journal_epoch, schema_hash, source_alias, "
    "config_generation, config_policy_id, config_policy_revision, selection_json";

constexpr std::string_view kJournalMetaUpsert =
    "INSERT INTO journal_meta(source_table, journal_epoch, last_published_commit_seq, schema_hash) "
    "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(source_table) DO UPDATE SET journal_epoch = excluded.journal_epoch, "
    "last_published_commit_seq = excluded.last_published_commit_seq, schema_hash = excluded.schema_hash";
constexpr std::string_view kMetaUpsert =
    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

Result<OutgoingIntent> read_intent(const sqlite::Statement& s) {
  OutgoingIntent i;
  i.source_table = ZV_TRY(s.column<std::string>(0));
  i.intent_kind = ZV_TRY(s.column<std::string>(1));
  i.topic = ZV_TRY(s.column<std::string>(2));
  i.payload = ZV_TRY(sqlite::column_blob(s, 3));
  i.last_commit_seq = ZV_TRY(s.column<std::int64_t>(4));
  i.journal_epoch = ZV_TRY(s.column<std::string>(5));
  i.schema_hash = ZV_TRY(s.column<std::string>(6));
  i.next_batch_seq = ZV_TRY(s.column<std::int64_t>(7));
  i.cursor_ts = ZV_TRY(s.column<std::string>(8));
  i.cursor_row_id = ZV_TRY(s.column<std::string>(9));
  i.source_row_id = ZV_TRY(s.column<std::int64_t>(10));
  i.cursor_ts_raw = ZV_TRY(s.column<std::string>(11));
  return i;
}

Result<PendingUpload> read_upload(const sqlite::Statement& s) {
  PendingUpload u;
  u.batch_id = ZV_TRY(s.column<std::string>(0));
  u.source_table = ZV_TRY(s.column<std::string>(1));
  u.segment_kind = ZV_TRY(s.column<std::string>(2));
  u.object_data = ZV_TRY(sqlite::column_blob(s, 3));
  u.last_commit_seq = ZV_TRY(s.column<std::optional<std::int64_t>>(4));
  u.journal_epoch = ZV_TRY(s.column<std::string>(5));
  u.schema_hash = ZV_TRY(s.column<std::string>(6));
  u.source_alias = ZV_TRY(s.column<std::string>(7));
  u.config_generation = ZV_TRY(s.column<std::int64_t>(8));
  u.config_policy_id = ZV_TRY(s.column<std::string>(9));
  u.config_policy_revision = ZV_TRY(s.column<std::int64_t>(10));
  u.selection_json = ZV_TRY(s.column<std::string>(11));
  return u;
}

}  // namespace

void StateStore::set_quarantine_bound(std::int64_t bytes) {
  auto guard = lock();
  quarantine_bound_ = bytes;
}

Status StateStore::after_quarantine(Status committed) {
  if (!committed) return committed;
  std::int64_t bound = 0;
  std::int64_t removed = 0;
  // The bytes counted in `from` plus those of the rows after its last one, and the newest id.
  const auto count_from = [](sqlite::Database& db, QuarantineTally from) -> Result<QuarantineTally> {
    auto stmt = ZV_TRY(db.prepare_cached(
        "SELECT COALESCE(SUM(length(payload)), 0), COALESCE(MAX(quarantine_id), ?1) FROM quarantined_work "
        "WHERE quarantine_id > ?1"));
    ZV_TRY(stmt.bind_all(from.counted_through));
    if (!ZV_TRY(stmt.step())) return from;
    return QuarantineTally{from.bytes + ZV_TRY(stmt.column<std::int64_t>(0)), ZV_TRY(stmt.column<std::int64_t>(1))};
  };
  Status trimmed = transaction([&](sqlite::Database& db) -> Status {
    bound = quarantine_bound_;
    if (bound <= 0) return {};
    // Only the rows written since the last count are read, so that a long
    // run of quarantine writes does not rescan the whole quarantine each time.
    quarantine_tally_ = ZV_TRY(count_from(db, quarantine_tally_));
    if (quarantine_tally_.bytes <= bound) return {};
    // The newest rows whose bytes fit the bound stay; every older one goes.
    ZV_TRY(exec_bound(db,
                      "DELETE FROM quarantined_work WHERE quarantine_id IN (SELECT quarantine_id FROM (SELECT "
                      "quarantine_id, SUM(length(payload)) OVER (ORDER BY quarantine_id DESC ROWS UNBOUNDED PRECEDING) "
                      "AS newer_bytes FROM quarantined_work) WHERE newer_bytes > ?1)",
                      bound));
    removed = db.changes();
    quarantine_tally_ = ZV_TRY(count_from(db, QuarantineTally{}));
    return {};
  });
  if (!trimmed) {
    // A count taken in a transaction that did not commit is not kept: the
    // next write counts everything again.
    {
      auto guard = lock();
      quarantine_tally_ = QuarantineTally{};
    }
    log::warn(kLogTarget, "could not trim the quarantine to its bound",
              {{"error", trimmed.error().render()}, {"db", path_.string()}});
  } else if (removed > 0) {
    log::warn(kLogTarget,
              fmt::format("quarantine over its bound of {} bytes: removed the {} oldest rows", bound, removed),
              {{"db", path_.string()}});
  }
  return {};
}

Result<std::vector<std::string>> StateStore::pending_tables() {
  auto guard = lock();
  auto stmt =
      ZV_TRY(db_.prepare_cached("SELECT source_table FROM buffer UNION SELECT source_table FROM pending_upload "
                                "UNION SELECT source_table FROM outgoing_intent ORDER BY source_table"));
  std::vector<std::string> out;
  while (ZV_TRY(stmt.step())) out.push_back(ZV_TRY(stmt.column<std::string>(0)));
  return out;
}

// ---- offline buffer

Status StateStore::clear_buffer(std::string_view table) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM buffer WHERE source_table = ?1", table);
}

Status StateStore::enqueue_buffer(std::string_view table, std::string_view topic, std::string_view payload,
                                  std::int64_t bound) {
  std::int64_t total = 0;
  {
    auto guard = lock();
    auto sum = ZV_TRY(query_value<std::int64_t>(db_, "SELECT COALESCE(SUM(length(payload)), 0) FROM buffer"));
    total = sum.value_or(0);
  }
  const auto size = static_cast<std::int64_t>(payload.size());
  if (bound > 0 && total + size > bound) {
    ZV_TRY(set_flag(key_for("retention_gap:", table)));
    return fail(fmt::format("local buffer retention exceeded for table {}: {} + {} > {}", table, total, size, bound));
  }
  auto guard = lock();
  return exec_bound(db_, "INSERT INTO buffer(source_table, topic, payload) VALUES(?1, ?2, ?3)", table, topic,
                    sqlite::BlobView{payload});
}

Result<std::vector<std::pair<std::int64_t, BufferedItem>>> StateStore::peek_buffer(std::string_view table,
                                                                                   std::int64_t limit) {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT buffer_id, topic, payload FROM buffer WHERE source_table = ?1 ORDER BY buffer_id LIMIT ?2"));
  ZV_TRY(stmt.bind_all(table, limit < 0 ? std::int64_t{-1} : limit));
  std::vector<std::pair<std::int64_t, BufferedItem>> out;
  while (ZV_TRY(stmt.step())) {
    BufferedItem item;
    const auto id = ZV_TRY(stmt.column<std::int64_t>(0));
    item.topic = ZV_TRY(stmt.column<std::string>(1));
    item.payload = ZV_TRY(sqlite::column_blob(stmt, 2));
    out.emplace_back(id, std::move(item));
  }
  return out;
}

Status StateStore::remove_buffer_item(std::int64_t buffer_id) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM buffer WHERE buffer_id = ?1", buffer_id);
}

Status StateStore::quarantine_buffer_item(std::int64_t buffer_id, std::string_view reason) {
  return after_quarantine(transaction([&](sqlite::Database& db) -> Status {
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason) "
                      "SELECT 'buffer', source_table, topic, payload, ?2 FROM buffer WHERE buffer_id = ?1",
                      buffer_id, reason));
    return exec_bound(db, "DELETE FROM buffer WHERE buffer_id = ?1", buffer_id);
  }));
}

Status StateStore::quarantine_table_work(std::string_view table, std::string_view reason) {
  return after_quarantine(transaction([&](sqlite::Database& db) -> Status {
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason) "
                      "SELECT 'buffer', source_table, topic, payload, ?2 FROM buffer WHERE source_table = ?1 "
                      "ORDER BY buffer_id",
                      table, reason));
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, payload, reason) "
                      "SELECT 'secondary', source_table, object_data, ?2 FROM pending_upload WHERE source_table = ?1 "
                      "ORDER BY rowid",
                      table, reason));
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason) "
                      "SELECT 'outgoing_intent', source_table, topic, payload, ?2 FROM outgoing_intent "
                      "WHERE source_table = ?1",
                      table, reason));
    ZV_TRY(exec_bound(db, "DELETE FROM buffer WHERE source_table = ?1", table));
    ZV_TRY(exec_bound(db, "DELETE FROM pending_upload WHERE source_table = ?1", table));
    return exec_bound(db, "DELETE FROM outgoing_intent WHERE source_table = ?1", table);
  }));
}

Status StateStore::quarantine_bytes(std::string_view work_kind, std::string_view table, std::string_view payload,
                                    std::string_view reason) {
  Status st;
  {
    auto guard = lock();
    st =
        exec_bound(db_, "INSERT INTO quarantined_work(work_kind, source_table, payload, reason) VALUES(?1, ?2, ?3, ?4)",
                   work_kind, table, sqlite::BlobView{payload}, reason);
  }
  return after_quarantine(std::move(st));
}

Status StateStore::quarantine_batch(std::string_view work_kind, std::string_view table,
                                    const std::vector<std::string>& payloads, std::string_view reason) {
  if (payloads.empty()) return {};
  Status st = transaction([&](sqlite::Database& db) -> Status {
    for (const auto& payload : payloads)
      ZV_TRY(exec_bound(db,
                        "INSERT INTO quarantined_work(work_kind, source_table, payload, reason) VALUES(?1, ?2, ?3, ?4)",
                        work_kind, table, sqlite::BlobView{payload}, reason));
    return {};
  });
  return after_quarantine(std::move(st));
}

// ---- outgoing intents

Status StateStore::save_outgoing_intent(const OutgoingIntent& i) {
  auto guard = lock();
  return exec_bound(
      db_,
      fmt::format("INSERT OR IGNORE INTO outgoing_intent({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                  "?11, ?12)",
                  kIntentColumns),
      i.source_table, i.intent_kind, i.topic, sqlite::BlobView{i.payload}, i.last_commit_seq, i.journal_epoch,
      i.schema_hash, i.next_batch_seq, i.cursor_ts, i.cursor_row_id, i.source_row_id, i.cursor_ts_raw);
}

Result<std::optional<OutgoingIntent>> StateStore::outgoing_intent(std::string_view table) {
  auto guard = lock();
  auto stmt = ZV_TRY(
      prepare_bound(db_, fmt::format("SELECT {} FROM outgoing_intent WHERE source_table = ?1", kIntentColumns), table));
  return query_optional(stmt, read_intent);
}

Status StateStore::complete_outgoing_intent(const OutgoingIntent& i) {
  return transaction([&](sqlite::Database& db) -> Status {
    if (i.last_commit_seq >= 1)
      ZV_TRY(exec_bound(db, kJournalMetaUpsert, i.source_table, i.journal_epoch, i.last_commit_seq, i.schema_hash));
    if (i.intent_kind == "telemetry") {
      ZV_TRY(exec_bound(db,
                        "INSERT INTO telemetry_seq(source_table, next_batch_seq, cursor_ts, cursor_row_id) "
                        "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(source_table) DO UPDATE SET "
                        "next_batch_seq = excluded.next_batch_seq, cursor_ts = excluded.cursor_ts, "
                        "cursor_row_id = excluded.cursor_row_id",
                        i.source_table, i.next_batch_seq, i.cursor_ts, i.cursor_row_id));
      ZV_TRY(exec_bound(db, kMetaUpsert, key_for("telemetry_src_rowid:", i.source_table),
                        std::to_string(i.source_row_id)));
      ZV_TRY(exec_bound(db, kMetaUpsert, key_for("telemetry_ts_raw:", i.source_table), i.cursor_ts_raw));
    }
    return exec_bound(db, "DELETE FROM outgoing_intent WHERE source_table = ?1", i.source_table);
  });
}

Status StateStore::quarantine_outgoing_intent(std::string_view table, std::string_view reason) {
  return after_quarantine(transaction([&](sqlite::Database& db) -> Status {
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason) "
                      "SELECT 'outgoing_intent', source_table, topic, payload, ?2 FROM outgoing_intent "
                      "WHERE source_table = ?1",
                      table, reason));
    return exec_bound(db, "DELETE FROM outgoing_intent WHERE source_table = ?1", table);
  }));
}

// ---- pending uploads

Status StateStore::save_pending_upload(const PendingUpload& u) {
  auto guard = lock();
  return exec_bound(
      db_,
      fmt::format("INSERT OR REPLACE INTO pending_upload({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                  "?11, ?12)",
                  kUploadColumns),
      u.batch_id, u.source_table, u.segment_kind, sqlite::BlobView{u.object_data}, u.last_commit_seq, u.journal_epoch,
      u.schema_hash, u.source_alias, u.config_generation, u.config_policy_id, u.config_policy_revision,
      u.selection_json);
}

Result<std::optional<PendingUpload>> StateStore::pending_upload_for_table(std::string_view table) {
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(
      db_, fmt::format("SELECT {} FROM pending_upload WHERE source_table = ?1 ORDER BY rowid LIMIT 1", kUploadColumns),
      table));
  return query_optional(stmt, read_upload);
}

Result<std::optional<PendingUpload>> StateStore::pending_upload_by_batch(std::string_view batch_id) {
  auto guard = lock();
  auto stmt = ZV_TRY(
      prepare_bound(db_, fmt::format("SELECT {} FROM pending_upload WHERE batch_id = ?1", kUploadColumns), batch_id));
  return query_optional(stmt, read_upload);
}

Result<std::optional<PendingUpload>> StateStore::oldest_pending_upload() {
  auto guard = lock();
  auto stmt =
      ZV_TRY(prepare_bound(db_, fmt::format("SELECT {} FROM pending_upload ORDER BY rowid LIMIT 1", kUploadColumns)));
  return query_optional(stmt, read_upload);
}

Status StateStore::complete_pending_upload(const PendingUpload& u) {
  return transaction([&](sqlite::Database& db) -> Status {
    if (u.segment_kind == "payload_spill") {
      if (!u.last_commit_seq) return fail("payload_spill pending upload missing last_commit_seq");
      ZV_TRY(exec_bound(db, kJournalMetaUpsert, u.source_table, u.journal_epoch, *u.last_commit_seq, u.schema_hash));
    } else if (u.segment_kind == "bootstrap_snapshot") {
      ZV_TRY(exec_bound(db, kMetaUpsert, key_for("snapshot_done:", u.source_table), "1"));
    } else {
      return fail("unknown segment_kind " + u.segment_kind);
    }
    return exec_bound(db, "DELETE FROM pending_upload WHERE batch_id = ?1", u.batch_id);
  });
}

Status StateStore::quarantine_pending_upload(std::string_view batch_id, std::string_view reason) {
  return after_quarantine(transaction([&](sqlite::Database& db) -> Status {
    ZV_TRY(exec_bound(db,
                      "INSERT INTO quarantined_work(work_kind, source_table, payload, reason) "
                      "SELECT 'secondary', source_table, object_data, ?2 FROM pending_upload WHERE batch_id = ?1",
                      batch_id, reason));
    return exec_bound(db, "DELETE FROM pending_upload WHERE batch_id = ?1", batch_id);
  }));
}

// ---- reset

Status StateStore::reset_source_state() {
  return after_quarantine(transaction([&](sqlite::Database& db) -> Status {
    return db.exec(R"sql(
INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason)
  SELECT 'buffer', source_table, topic, payload, 'source incarnation changed' FROM buffer ORDER BY buffer_id;
INSERT INTO quarantined_work(work_kind, source_table, payload, reason)
  SELECT 'secondary', source_table, object_data, 'source incarnation changed' FROM pending_upload ORDER BY rowid;
INSERT INTO quarantined_work(work_kind, source_table, topic, payload, reason)
  SELECT 'outgoing_intent', source_table, topic, payload, 'source incarnation changed' FROM outgoing_intent;
DELETE FROM telemetry_seq;
DELETE FROM journal_meta;
DELETE FROM known_schemas;
DELETE FROM lineage_pause;
DELETE FROM buffer;
DELETE FROM cloud_versions;
DELETE FROM pending_upload;
DELETE FROM outgoing_intent;
DELETE FROM capture_selection;
DELETE FROM meta WHERE key NOT IN ('source_db_identity', 'source_file_identity', 'source_owner_alias',
                                   'source_intended_path');
)sql");
  }));
}

}  // namespace zorvik::sqlite_replication::state
