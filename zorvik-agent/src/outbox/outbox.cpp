// The persistent report outbox: everything that must reach the cloud at least
// once, handed to the drainer in delivery order.

#include "outbox/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "common/sqlite.hpp"
#include "common/time.hpp"

namespace zorvik_agent::outbox {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;
using zorvik::sqlite::Database;
using zorvik::sqlite::Statement;

namespace {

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

// A row is due when its time has come and no earlier non-terminal row of its
// deployment is still waiting; a terminal row also waits until no other
// non-terminal row of its deployment is left, and for the owners' gates.
constexpr std::string_view kDueSelect =
    "SELECT o.id, o.topic, o.payload, o.created_at, o.attempts, o.next_at, o.device_id, o.project_id, o.fleet_id, "
    "o.deployment_id, o.terminal FROM ota_report_outbox AS o "
    "WHERE o.next_at <= ?1 "
    "AND (o.deployment_id IS NULL OR NOT EXISTS (SELECT 1 FROM ota_report_outbox AS p "
    "WHERE p.deployment_id = o.deployment_id AND p.id < o.id AND p.terminal = 0)) "
    "AND (o.terminal = 0 OR ("
    "NOT EXISTS (SELECT 1 FROM ota_report_outbox AS q WHERE q.deployment_id = o.deployment_id AND q.terminal = 0)";
constexpr std::string_view kDueOrder = ")) ORDER BY o.id ASC LIMIT ?2";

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

// What the owners registered, as one immutable snapshot: a retire or a due
// read works on the snapshot it took, and a registration replaces it whole.
struct Outbox::Hooks {
  std::vector<std::pair<std::string, DeliveryHook>> delivery;
  std::vector<std::pair<std::string, std::string>> gates;
  std::string due_query;

  bool claimed(std::string_view topic, bool has_deployment, bool terminal) const {
    return std::any_of(delivery.begin(), delivery.end(),
                       [&](const auto& h) { return h.second.claims(topic, has_deployment, terminal); });
  }
  bool payload_read(std::string_view topic, bool has_deployment, bool terminal) const {
    return std::any_of(delivery.begin(), delivery.end(), [&](const auto& h) {
      return h.second.reads_payload && h.second.claims(topic, has_deployment, terminal);
    });
  }
  // Hands a removed row to every hook that claims it.
  Status retired(Database& db, const RetiredRow& row, const std::string& reported_at, AfterCommit& after) const {
    const bool has_deployment = row.deployment_id && row.deployment_id->has_value();
    for (const auto& [owner, hook] : delivery) {
      if (hook.claims(row.topic, has_deployment, row.terminal)) ZV_TRY(hook.retired(db, row, reported_at, after));
    }
    return {};
  }

  void compose_due_query() {
    due_query.assign(kDueSelect);
    for (const auto& [owner, condition] : gates) {
      due_query += " AND (";
      due_query += condition;
      due_query += ")";
    }
    due_query += kDueOrder;
  }
};

Outbox::Outbox(std::shared_ptr<zorvik_agent::store::Database> database) : Repository(std::move(database)) {
  auto hooks = std::make_shared<Hooks>();
  hooks->compose_due_query();
  hooks_ = std::move(hooks);
}

std::shared_ptr<const Outbox::Hooks> Outbox::hooks() const {
  std::lock_guard g(hooks_mutex_);
  return hooks_;
}

namespace {

// Sets the owner's entry of `entries`, in place of its earlier one or after
// the others when it has none.
template <class T>
void put_owned(std::vector<std::pair<std::string, T>>& entries, std::string owner, T value) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == owner; });
  if (at != entries.end()) {
    at->second = std::move(value);
  } else {
    entries.emplace_back(std::move(owner), std::move(value));
  }
}

}  // namespace

void Outbox::register_delivery_hook(std::string owner, DeliveryHook hook) {
  std::lock_guard g(hooks_mutex_);
  auto next = std::make_shared<Hooks>(*hooks_);
  put_owned(next->delivery, std::move(owner), std::move(hook));
  hooks_ = std::move(next);
}

void Outbox::register_terminal_gate(std::string owner, std::string condition) {
  std::lock_guard g(hooks_mutex_);
  auto next = std::make_shared<Hooks>(*hooks_);
  put_owned(next->gates, std::move(owner), std::move(condition));
  next->compose_due_query();
  hooks_ = std::move(next);
}

void Outbox::notify() {
  {
    std::lock_guard g(signal_mutex_);
    notified_ = true;
  }
  signal_cv_.notify_all();
}

void Outbox::wait_outbox(std::chrono::nanoseconds timeout) {
  std::unique_lock g(signal_mutex_);
  if (!notified_) signal_cv_.wait_for(g, timeout);
  notified_ = false;
}

Result<std::int64_t> Outbox::insert_conn(Database& db, std::string_view topic, std::string_view payload,
                                         const TenantStamp& t, const std::optional<std::string>& deployment_id,
                                         bool terminal, std::string_view created_at, std::string_view next_at,
                                         std::string_view what) {
  ZV_TRY(with_context(
      exec_bound(db,
                 "INSERT INTO ota_report_outbox (topic, payload, created_at, attempts, next_at, device_id, "
                 "project_id, fleet_id, deployment_id, terminal) "
                 "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9)",
                 topic, payload, created_at, next_at, t.device_id, t.project_id, t.fleet_id, deployment_id, terminal),
      std::string(what)));
  return db.last_insert_rowid();
}

Result<std::int64_t> Outbox::outbox_insert(std::string_view topic, std::string_view payload, const TenantStamp& t,
                                           const std::optional<std::string>& deployment_id, bool terminal,
                                           Commit commit) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  std::int64_t id = 0;
  {
    auto guard = lock();
    std::optional<zorvik_agent::store::Database::RelaxedCommits> relaxed;
    if (commit == Commit::before_delivery) relaxed.emplace(*database_);
    id = ZV_TRY(insert_conn(db_, topic, payload, t, deployment_id, terminal, now, now));
  }
  notify();
  return id;
}

Result<std::vector<OutboxRow>> Outbox::outbox_drain_due(std::int64_t limit) {
  std::vector<OutboxRow> rows;
  ZV_TRY(outbox_drain_due(limit, rows));
  return rows;
}

Status Outbox::outbox_drain_due(std::int64_t limit, std::vector<OutboxRow>& rows) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  const auto registered = hooks();
  auto guard = lock();
  std::size_t n = 0;
  auto read = [&]() -> Status {
    auto stmt = ZV_TRY(prepare_bound(db_, registered->due_query, now, limit));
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

Result<bool> Outbox::outbox_is_empty() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT NOT EXISTS (SELECT 1 FROM ota_report_outbox)"));
  ZV_TRY(stmt.step());
  return stmt.column<bool>(0);
}

Status Outbox::outbox_mark_published(std::int64_t id) {
  return outbox_mark_published_batch(std::span(&id, 1));
}

Status Outbox::retire_in_one_transaction(
    const std::function<Status(const Hooks& hooks, const std::string& reported_at, AfterCommit& after)>& deletes,
    RetireDurability durability, bool* left_empty) {
  std::string reported_at = zorvik::rfc3339(zorvik::now());
  const auto registered = hooks();
  AfterCommit after;
  {
    auto guard = lock();
    // A retire may skip the wait for the disk: in WAL mode its commit still
    // cannot corrupt the file, and the next full commit or the drainer's sync
    // before its next delivery makes it durable. Lost to a power cut, the
    // retired rows come back whole with their bookkeeping and are sent again,
    // as a crash between a publish and its retire would have them.
    std::optional<zorvik_agent::store::Database::RelaxedCommits> relaxed;
    if (durability == RetireDurability::relaxed) relaxed.emplace(*database_);
    auto tx = ZV_TRY(zorvik::sqlite::Transaction::begin(db_, zorvik::sqlite::TxKind::immediate));
    ZV_TRY(deletes(*registered, reported_at, after));
    ZV_TRY(tx.commit());
    if (left_empty) {
      if (auto stmt = db_.prepare_cached("SELECT NOT EXISTS (SELECT 1 FROM ota_report_outbox)");
          stmt && stmt->step().value_or(false)) {
        if (auto empty = stmt->column<bool>(0)) *left_empty = *empty;
      }
    }
  }
  for (auto& work : after) work();
  return {};
}

Status Outbox::outbox_mark_published_batch(std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return retire_in_one_transaction(
      [&](const Hooks& registered, const std::string& reported_at, AfterCommit& after) -> Status {
        for (std::size_t at = 0; at < ids.size(); at += kRetireGroup) {
          ZV_TRY(retire_rows(registered, ids.subspan(at, std::min(kRetireGroup, ids.size() - at)), reported_at, after));
        }
        return {};
      });
}

Status Outbox::outbox_mark_published_rows(std::span<const OutboxRow> rows, bool* left_empty) {
  if (rows.empty()) return {};
  return retire_in_one_transaction(
      [&](const Hooks& registered, const std::string& reported_at, AfterCommit& after) -> Status {
        // Rows no hook claims go a group at a time, with no need to know
        // whether they still existed; a claimed row is deleted on its own, and
        // handed to its hooks only when the delete found it (not when its owner
        // retired it meanwhile or it came earlier in this batch). The hooks never
        // read the outbox table, so the order of the deletes between the two
        // kinds changes nothing.
        std::array<std::int64_t, kRetireGroup> group{};
        std::size_t grouped = 0;
        auto flush = [&]() -> Status {
          if (grouped == 0) return {};
          if (consecutive(std::span(group.data(), grouped))) {
            // Ids are integers, so the range holds exactly the group's ids.
            std::int64_t first = group[0], last = group[grouped - 1];
            grouped = 0;
            return with_context(
                exec_bound(db_, "DELETE FROM ota_report_outbox WHERE id BETWEEN ?1 AND ?2", first, last),
                "delete published outbox row");
          }
          auto del = ZV_TRY(db_.prepare_cached(retire_sql().del));
          for (std::size_t i = 0; i < grouped; ++i) ZV_TRY(del.bind(static_cast<int>(i) + 1, group[i]));
          grouped = 0;
          return with_context(del.run(), "delete published outbox row");
        };
        for (const auto& row : rows) {
          if (!registered.claimed(row.topic, row.deployment_id.has_value(), row.terminal)) {
            group[grouped++] = row.id;
            if (grouped == kRetireGroup) ZV_TRY(flush());
            continue;
          }
          ZV_TRY(with_context(exec_bound(db_, "DELETE FROM ota_report_outbox WHERE id = ?1", row.id),
                              "delete published outbox row"));
          if (db_.changes() == 0) continue;
          ZV_TRY(registered.retired(db_, RetiredRow{row.id, row.topic, row.payload, &row.deployment_id, row.terminal},
                                    reported_at, after));
        }
        return flush();
      },
      RetireDurability::relaxed, left_empty);
}

// Up to kRetireGroup ids of a retire, inside the caller's transaction: reads
// the rows that still exist and deletes them with one statement each, then
// takes the ids in the caller's order (a repeated id finds its row gone) and
// hands each claimed row to its hooks. No hook reads the outbox table, so
// doing them after the whole group's delete leaves what retiring row by row
// leaves.
Status Outbox::retire_rows(const Hooks& registered, std::span<const std::int64_t> ids, const std::string& reported_at,
                           AfterCommit& after) {
  struct Retired {
    std::int64_t id = 0;
    std::optional<std::string> deployment_id;
    bool terminal = false;
    std::string topic;
    std::string payload;  // read only for a hook that asks for it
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
      if (registered.payload_read(r.topic, r.deployment_id.has_value(), r.terminal)) {
        r.payload = ZV_TRY(read.column<std::string>(4));
      }
      rows.push_back(std::move(r));
    }
  }
  if (rows.empty()) return {};
  {
    auto del = ZV_TRY(db_.prepare_cached(retire_sql().del));
    for (std::size_t i = 0; i < ids.size(); ++i) ZV_TRY(del.bind(static_cast<int>(i) + 1, ids[i]));
    ZV_TRY(with_context(del.run(), "delete published outbox row"));
  }
  for (std::int64_t id : ids) {
    auto row = std::find_if(rows.begin(), rows.end(), [id](const Retired& r) { return r.id == id && !r.taken; });
    if (row == rows.end()) continue;
    row->taken = true;
    ZV_TRY(registered.retired(db_, RetiredRow{row->id, row->topic, row->payload, &row->deployment_id, row->terminal},
                              reported_at, after));
  }
  return {};
}

Status Outbox::outbox_mark_failed(std::int64_t id, std::int32_t attempts, std::string_view next_at) {
  auto guard = lock();
  return with_context(
      exec_bound(db_, "UPDATE ota_report_outbox SET attempts = ?1, next_at = ?2 WHERE id = ?3", attempts, next_at, id),
      "update failed outbox row");
}

Status Outbox::outbox_release(std::int64_t id) {
  std::string now = zorvik::rfc3339_sortable(zorvik::now());
  {
    auto guard = lock();
    ZV_TRY(with_context(exec_bound(db_, "UPDATE ota_report_outbox SET next_at = ?1 WHERE id = ?2", now, id),
                        "release outbox row"));
  }
  notify();
  return {};
}

}  // namespace zorvik_agent::outbox
