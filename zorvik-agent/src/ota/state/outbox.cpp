// The persistent report outbox: everything that must reach the cloud at least
// once, handed to the drainer in delivery order.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/state/inventory_reports.hpp"
#include "ota/state/state_store.hpp"
#include "store/sql_util.hpp"

namespace zorvik_agent::ota::store {

using namespace zorvik_agent::store::detail;

namespace {

constexpr std::string_view kLog = "zorvik_agent::ota::store";

void assign(std::optional<std::string>& to, std::optional<std::string_view> value) {
  if (!value) {
    to.reset();
  } else if (to) {
    to->assign(*value);
  } else {
    to.emplace(*value);
  }
}

// Reads the due query's current row into `r`, reusing the storage of its strings.
Status read_outbox(const Statement& s, OutboxRow& r) {
  r.id = ZV_TRY(s.column<std::int64_t>(0));
  r.topic.assign(ZV_TRY(s.column<std::string_view>(1)));
  r.payload.assign(ZV_TRY(s.column<std::string_view>(2)));
  r.created_at.assign(ZV_TRY(s.column<std::string_view>(3)));
  r.attempts = ZV_TRY(s.column<std::int32_t>(4));
  r.next_at.assign(ZV_TRY(s.column<std::string_view>(5)));
  r.device_id.assign(ZV_TRY(s.column<std::string_view>(6)));
  assign(r.project_id, ZV_TRY(s.column<std::optional<std::string_view>>(7)));
  assign(r.fleet_id, ZV_TRY(s.column<std::optional<std::string_view>>(8)));
  assign(r.deployment_id, ZV_TRY(s.column<std::optional<std::string_view>>(9)));
  r.terminal = ZV_TRY(s.column<bool>(10));
  return {};
}

// A row is due when its time has come, no earlier non-terminal row of its
// deployment is still waiting, and (for a terminal row) nothing else of its
// deployment is left: no other non-terminal row, no pending log or
// diagnostics upload.
constexpr std::string_view kDueQuery =
    "SELECT o.id, o.topic, o.payload, o.created_at, o.attempts, o.next_at, o.device_id, o.project_id, o.fleet_id, "
    "o.deployment_id, o.terminal FROM ota_report_outbox AS o "
    "WHERE o.next_at <= ?1 "
    "AND (o.deployment_id IS NULL OR NOT EXISTS (SELECT 1 FROM ota_report_outbox AS p "
    "WHERE p.deployment_id = o.deployment_id AND p.id < o.id AND p.terminal = 0)) "
    "AND (o.terminal = 0 OR ("
    "NOT EXISTS (SELECT 1 FROM ota_report_outbox AS q WHERE q.deployment_id = o.deployment_id AND q.terminal = 0) "
    "AND NOT EXISTS (SELECT 1 FROM ota_log_spool AS l "
    "WHERE l.deployment_id = o.deployment_id AND l.upload_state = 'pending') "
    "AND NOT EXISTS (SELECT 1 FROM ota_diagnostics_spool AS d "
    "WHERE d.deployment_id = o.deployment_id AND d.upload_state = 'pending'))) "
    "ORDER BY o.id ASC LIMIT ?2";

// A retire reads and deletes its rows this many ids at a time, each group
// with one statement of a fixed text (so one cached statement serves every
// group size).
constexpr std::size_t kRetireGroup = 32;

struct RetireSql {
  std::string read;
  std::string del;
};

const RetireSql& retire_sql() {
  static const RetireSql sql = [] {
    std::string list;
    for (std::size_t i = 1; i <= kRetireGroup; ++i) list += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    return RetireSql{
        fmt::format("SELECT id, deployment_id, terminal, topic, payload FROM ota_report_outbox WHERE id IN ({})", list),
        fmt::format("DELETE FROM ota_report_outbox WHERE id IN ({})", list)};
  }();
  return sql;
}

// Whether the ids run up one by one (as a drained backlog usually does).
bool consecutive(std::span<const std::int64_t> ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] != ids[i - 1] + 1) return false;
  }
  return true;
}

}  // namespace

void OtaStateStore::notify_outbox() {
  {
    std::lock_guard g(outbox_.mutex);
    outbox_.notified = true;
  }
  outbox_.cv.notify_all();
}

void OtaStateStore::wait_outbox(std::chrono::nanoseconds timeout) {
  std::unique_lock g(outbox_.mutex);
  if (!outbox_.notified) outbox_.cv.wait_for(g, timeout);
  outbox_.notified = false;
}

Result<std::int64_t> OtaStateStore::outbox_insert(std::string_view topic, std::string_view payload,
                                                  const TenantStamp& t, const std::optional<std::string>& deployment_id,
                                                  bool terminal) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  std::int64_t id = 0;
  {
    auto guard = lock();
    ZV_TRY(ctx(exec_bound(db_,
                          "INSERT INTO ota_report_outbox (topic, payload, created_at, attempts, next_at, device_id, "
                          "project_id, fleet_id, deployment_id, terminal) "
                          "VALUES (?1, ?2, ?3, 0, ?3, ?4, ?5, ?6, ?7, ?8)",
                          topic, payload, now, t.device_id, t.project_id, t.fleet_id, deployment_id, terminal),
               "enqueue report"));
    id = db_.last_insert_rowid();
  }
  notify_outbox();
  return id;
}

Result<std::optional<std::int64_t>> OtaStateStore::outbox_enqueue_for_deployment(std::string_view topic,
                                                                                 std::string_view payload,
                                                                                 const TenantStamp& tenant,
                                                                                 std::string_view deployment_id,
                                                                                 bool terminal) {
  if (!terminal) {
    bool closed = false;
    {
      auto guard = lock();
      auto stmt = ZV_TRY(prepare_bound(
          db_, "SELECT EXISTS (SELECT 1 FROM ota_deployment_closed WHERE deployment_id = ?1)", deployment_id));
      ZV_TRY(stmt.step());
      closed = ZV_TRY(stmt.column<bool>(0));
    }
    if (closed) {
      zorvik::log::warn(kLog,
                        "report refused: this deployment has already reported its outcome, and nothing may follow that",
                        {{"deployment_id", std::string(deployment_id)},
                         {"topic", std::string(topic)},
                         {"bytes", std::to_string(payload.size())}});
      return std::optional<std::int64_t>();
    }
  }
  auto id = ZV_TRY(outbox_insert(topic, payload, tenant, std::string(deployment_id), terminal));
  return std::optional<std::int64_t>(id);
}

Result<std::vector<OutboxRow>> OtaStateStore::outbox_drain_due(std::int64_t limit) {
  std::vector<OutboxRow> rows;
  ZV_TRY(outbox_drain_due(limit, rows));
  return rows;
}

Status OtaStateStore::outbox_drain_due(std::int64_t limit, std::vector<OutboxRow>& rows) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  auto guard = lock();
  std::size_t n = 0;
  auto read = [&]() -> Status {
    auto stmt = ZV_TRY(prepare_bound(db_, kDueQuery, now, limit));
    while (ZV_TRY(stmt.step())) {
      if (n == rows.size()) rows.emplace_back();
      ZV_TRY(read_outbox(stmt, rows[n]));
      ++n;
    }
    return {};
  };
  auto st = read();
  rows.resize(st ? n : 0);
  return st;
}

Result<bool> OtaStateStore::outbox_has_blocked_terminal() {
  // Asked once a drainer turn: it starts from the pending uploads (few, and
  // found by the spools' due indexes) and looks up their deployments' terminal
  // rows by the outbox's deployment index, so a large backlog of reports is
  // not scanned each time.
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT EXISTS (SELECT 1 FROM ota_log_spool AS l WHERE l.upload_state = 'pending' AND EXISTS ("
      "SELECT 1 FROM ota_report_outbox AS o WHERE o.deployment_id = l.deployment_id AND o.terminal = 1)) "
      "OR EXISTS (SELECT 1 FROM ota_diagnostics_spool AS d WHERE d.upload_state = 'pending' AND EXISTS ("
      "SELECT 1 FROM ota_report_outbox AS o WHERE o.deployment_id = d.deployment_id AND o.terminal = 1))"));
  ZV_TRY(stmt.step());
  return stmt.column<bool>(0);
}

Status OtaStateStore::outbox_mark_published(std::int64_t id) {
  return outbox_mark_published_batch(std::span(&id, 1));
}

Status OtaStateStore::retire_in_one_transaction(
    const std::function<Status(const std::string& reported_at, ReceiptsMode mode, RetireCompleted& completed)>& deletes,
    RetireDurability durability) {
  std::string reported_at = zorvik::rfc3339(zorvik::now());
  ReceiptsMode mode = receipts_mode();
  RetireCompleted completed;
  {
    auto guard = lock();
    // A retire may skip the wait for the disk: in WAL mode its commit still
    // cannot corrupt the file, and the next ordinary commit (any insert) makes
    // it durable with its own. Lost to a power cut, the retired rows come back
    // whole with their bookkeeping and are sent again, as a crash between a
    // publish and its retire would have them.
    std::optional<std::int64_t> level;  // the connection's own, put back afterwards
    if (durability == RetireDurability::relaxed) {
      if (auto stmt = db_.prepare_cached("PRAGMA synchronous"); stmt && stmt->step().value_or(false)) {
        if (auto v = stmt->column<std::int64_t>(0); v && *v > 1 && db_.exec("PRAGMA synchronous = NORMAL")) level = *v;
        (void)stmt->reset();
      }
    }
    auto restore = [&] {
      if (level) (void)db_.exec(fmt::format("PRAGMA synchronous = {}", *level));
    };
    struct Restore {
      decltype(restore)& run;
      ~Restore() { run(); }
    } restore_on_exit{restore};
    auto tx = ZV_TRY(zorvik::sqlite::Transaction::begin(db_, zorvik::sqlite::TxKind::immediate));
    ZV_TRY(deletes(reported_at, mode, completed));
    ZV_TRY(tx.commit());
  }
  for (const auto& [kind, report_id] : completed) {
    if (auto r = release_if_legacy(kind, report_id); !r) {
      zorvik::log::warn(kLog, "inventory report legacy-release failed",
                        {{"kind", kind}, {"report_id", report_id}, {"error", r.error().render()}});
    }
  }
  return {};
}

Status OtaStateStore::outbox_mark_published_batch(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return retire_in_one_transaction(
      [&](const std::string& reported_at, ReceiptsMode mode, RetireCompleted& completed) -> Status {
        for (std::size_t at = 0; at < ids.size(); at += kRetireGroup) {
          ZV_TRY(retire_outbox_rows(ids.subspan(at, std::min(kRetireGroup, ids.size() - at)), reported_at, mode,
                                    completed));
        }
        return {};
      });
}

Status OtaStateStore::outbox_mark_published_rows(std::span<const OutboxRow> rows) {
  if (rows.empty()) return {};
  return retire_in_one_transaction(
      [&](const std::string& reported_at, ReceiptsMode mode, RetireCompleted& completed) -> Status {
        // Rows that need nothing but their delete go a group at a time, with no
        // need to know whether they still existed; a row with bookkeeping is
        // deleted on its own, and its bookkeeping done only when the delete found
        // it (not when its owner retired it meanwhile or it came earlier in this
        // batch). The bookkeeping never reads the outbox table, so the order of
        // the deletes between the two kinds changes nothing.
        std::array<std::int64_t, kRetireGroup> group{};
        std::size_t grouped = 0;
        auto flush = [&]() -> Status {
          if (grouped == 0) return {};
          if (consecutive(std::span(group.data(), grouped))) {
            // Ids are integers, so the range holds exactly the group's ids.
            std::int64_t first = group[0], last = group[grouped - 1];
            grouped = 0;
            return ctx(exec_bound(db_, "DELETE FROM ota_report_outbox WHERE id BETWEEN ?1 AND ?2", first, last),
                       "delete published outbox row");
          }
          auto del = ZV_TRY(db_.prepare_cached(retire_sql().del));
          for (std::size_t i = 0; i < grouped; ++i) ZV_TRY(del.bind(static_cast<int>(i) + 1, group[i]));
          grouped = 0;
          return ctx(del.run(), "delete published outbox row");
        };
        for (const auto& row : rows) {
          bool closes = row.terminal && row.deployment_id;
          if (!closes && !kind_for_full_report_topic(row.topic)) {
            group[grouped++] = row.id;
            if (grouped == kRetireGroup) ZV_TRY(flush());
            continue;
          }
          ZV_TRY(ctx(exec_bound(db_, "DELETE FROM ota_report_outbox WHERE id = ?1", row.id),
                     "delete published outbox row"));
          if (db_.changes() == 0) continue;
          ZV_TRY(retire_bookkeeping(row.deployment_id, row.terminal, row.topic, row.payload, reported_at, mode,
                                    completed));
        }
        return flush();
      },
      RetireDurability::relaxed);
}

// Closes the deployment of a retired terminal row and does the chunk
// bookkeeping of a retired inventory report row; appends the (kind, report
// id) of a report the row completed.
Status OtaStateStore::retire_bookkeeping(const std::optional<std::string>& deployment_id, bool terminal,
                                         std::string_view topic, std::string_view payload,
                                         const std::string& reported_at, ReceiptsMode mode,
                                         std::vector<std::pair<std::string, std::string>>& completed) {
  if (terminal && deployment_id) {
    ZV_TRY(
        ctx(exec_bound(db_, "INSERT OR REPLACE INTO ota_deployment_closed (deployment_id, reported_at) VALUES (?1, ?2)",
                       *deployment_id, reported_at),
            "close deployment after terminal report"));
  }
  if (auto kind = kind_for_full_report_topic(topic)) {
    if (auto done = ack_inventory_chunk(*kind, payload, reported_at, mode)) completed.push_back(std::move(*done));
  }
  return {};
}

// Up to kRetireGroup ids of a retire, inside the caller's transaction: reads
// the rows that still exist and deletes them with one statement each, then
// takes the ids in the caller's order (a repeated id finds its row gone) to
// close the deployment of a terminal row and do the chunk bookkeeping of an
// inventory report. Neither step reads the outbox table, so doing them
// after the whole group's delete leaves what retiring row by row leaves.
// Appends the (kind, report id) of each report a row completed.
Status OtaStateStore::retire_outbox_rows(std::span<const std::int64_t> ids, const std::string& reported_at,
                                         ReceiptsMode mode,
                                         std::vector<std::pair<std::string, std::string>>& completed) {
  struct Retired {
    std::int64_t id = 0;
    std::optional<std::string> deployment_id;
    bool terminal = false;
    std::string topic;
    std::string payload;  // read only for an inventory report chunk
    bool taken = false;
  };
  std::vector<Retired> rows;
  rows.reserve(ids.size());
  {
    // The parameters past the group's size stay NULL, which matches no id.
    auto read = ZV_TRY(db_.prepare_cached(retire_sql().read));
    for (std::size_t i = 0; i < ids.size(); ++i) ZV_TRY(read.bind(static_cast<int>(i) + 1, ids[i]));
    while (ZV_TRY(read.step())) {
      Retired r;
      r.id = ZV_TRY(read.column<std::int64_t>(0));
      r.deployment_id = ZV_TRY(read.column<std::optional<std::string>>(1));
      r.terminal = ZV_TRY(read.column<bool>(2));
      r.topic = ZV_TRY(read.column<std::string>(3));
      if (kind_for_full_report_topic(r.topic)) r.payload = ZV_TRY(read.column<std::string>(4));
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty()) return {};
  {
    auto del = ZV_TRY(db_.prepare_cached(retire_sql().del));
    for (std::size_t i = 0; i < ids.size(); ++i) ZV_TRY(del.bind(static_cast<int>(i) + 1, ids[i]));
    ZV_TRY(ctx(del.run(), "delete published outbox row"));
  }
  for (std::int64_t id : ids) {
    auto row = std::find_if(rows.begin(), rows.end(), [id](const Retired& r) { return r.id == id && !r.taken; });
    if (row == rows.end()) continue;
    row->taken = true;
    ZV_TRY(
        retire_bookkeeping(row->deployment_id, row->terminal, row->topic, row->payload, reported_at, mode, completed));
  }
  return {};
}

// The chunk bookkeeping of one retired inventory report row, under a
// savepoint so that a failure part-way leaves the report tables as they were;
// the row is retired either way. Returns (kind, report id) when the row
// completed its report.
std::optional<std::pair<std::string, std::string>> OtaStateStore::ack_inventory_chunk(const std::string& kind,
                                                                                      std::string_view payload,
                                                                                      const std::string& reported_at,
                                                                                      ReceiptsMode mode) {
  auto ack = [&]() -> Result<std::optional<ChunkAck>> {
    ZV_TRY(db_.run_cached("SAVEPOINT chunk_ack"));
    auto r = mark_chunk_acked_conn(db_, kind, payload, reported_at, mode);
    if (!r) {
      (void)db_.run_cached("ROLLBACK TO chunk_ack");
      (void)db_.run_cached("RELEASE chunk_ack");
      return r;
    }
    ZV_TRY(db_.run_cached("RELEASE chunk_ack"));
    return r;
  };
  auto r = ack();
  if (!r) {
    zorvik::log::warn(kLog, "inventory report chunk-ack bookkeeping failed",
                      {{"kind", kind}, {"error", r.error().render()}});
    return std::nullopt;
  }
  if (*r && (*r)->complete) return std::pair(kind, (*r)->report_id);
  return std::nullopt;
}

Status OtaStateStore::outbox_mark_failed(std::int64_t id, std::int32_t attempts, std::string_view next_at) {
  auto guard = lock();
  return ctx(
      exec_bound(db_, "UPDATE ota_report_outbox SET attempts = ?1, next_at = ?2 WHERE id = ?3", attempts, next_at, id),
      "update failed outbox row");
}

Status OtaStateStore::outbox_release(std::int64_t id) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  {
    auto guard = lock();
    ZV_TRY(
        ctx(exec_bound(db_, "UPDATE ota_report_outbox SET next_at = ?1 WHERE id = ?2", now, id), "release outbox row"));
  }
  notify_outbox();
  return {};
}

}  // namespace zorvik_agent::ota::store
