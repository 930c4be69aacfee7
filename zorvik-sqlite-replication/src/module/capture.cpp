#include "module/capture.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "flush/rows.hpp"
#include "flush/telemetry.hpp"
#include "source/catalog.hpp"
#include "source/identity.hpp"
#include "source/journal_quarantine.hpp"
#include "source/schema_announce.hpp"
#include "source/seeding.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "values/values.hpp"

namespace zorvik::sqlite_replication {

using sqlite::quote_ident;

std::atomic<std::uint64_t> FLUSH_PASS{0};

namespace {

constexpr std::string_view kLogTarget = "sqlite_replication::capture";
constexpr std::int64_t kQuarantinePage = 4096;

Result<bool> has_row_triggers(sqlite::Database& db, std::string_view table) {
  auto stmt = ZV_TRY(db.prepare(
      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 AND name IN (?2, ?3, ?4)"));
  ZV_TRY(stmt.bind_all(table, sqlite_replication_engine::capture_trigger_name(table, "ai"),
                       sqlite_replication_engine::capture_trigger_name(table, "au"),
                       sqlite_replication_engine::capture_trigger_name(table, "ad")));
  ZV_TRY(stmt.step());
  return ZV_TRY(stmt.column<std::int64_t>(0)) == 3;
}

Result<bool> has_telemetry_trigger(sqlite::Database& db, std::string_view table) {
  auto stmt =
      ZV_TRY(db.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 AND name = ?2"));
  ZV_TRY(stmt.bind_all(table, sqlite_replication_engine::capture_trigger_name(table, "ati")));
  ZV_TRY(stmt.step());
  return ZV_TRY(stmt.column<std::int64_t>(0)) == 1;
}

std::optional<std::string> installed(RuntimeBindings& b, std::string_view table) {
  return b.installed_capture.with([&](std::map<std::string, std::string>& m) -> std::optional<std::string> {
    auto it = m.find(std::string(table));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void remember_installed(RuntimeBindings& b, std::string_view table, std::optional<std::string> what) {
  b.installed_capture.with([&](std::map<std::string, std::string>& m) {
    if (what)
      m[std::string(table)] = std::move(*what);
    else
      m.erase(std::string(table));
  });
}

Status install_rows(RuntimeBindings& b, sqlite::Database& rw, std::string_view table, std::string_view hash) {
  remember_installed(b, table, std::nullopt);
  ZV_TRY(install_rows_for_runtime(b, rw, table));
  remember_installed(b, table, fmt::format("rows:{}", hash));
  return {};
}

Status install_telemetry(RuntimeBindings& b, sqlite::Database& rw, std::string_view table, std::string_view hash) {
  remember_installed(b, table, std::nullopt);
  ZV_TRY(flush::install_managed_telemetry_trigger(b, rw, table));
  remember_installed(b, table, fmt::format("telemetry:{}", hash));
  return {};
}

// Steady row capture: triggers refreshed, capture state and flags done. A
// table whose triggers this run installed for the same layout, still in
// place and recorded as done, is left untouched: rewriting it would count as
// a change of the source on every pass.
Status steady_rows(RuntimeBindings& b, sqlite::Database& rw, std::string_view table, std::string_view hash,
                   std::string_view key, bool gap) {
  auto& store = *b.state;
  const bool current = installed(b, table) == fmt::format("rows:{}", hash) && ZV_TRY(has_row_triggers(rw, table)) &&
                       ZV_TRY(capture_state_snapshot_done(rw, key)).value_or(false);
  if (!current) {
    ZV_TRY(install_rows(b, rw, table, hash));
    ZV_TRY(mark_capture_state_done(rw, key));
  }
  // The flags are written only when they change: each write is a
  // transaction of the state store.
  if (!ZV_TRY(store.is_initial_snapshot_done(key))) ZV_TRY(store.mark_initial_snapshot_done(key));
  if (gap) ZV_TRY(store.clear_capture_gap(key));
  return {};
}

enum class Snapshot { rows, telemetry };

// Spends the pass's seeding allowance, when it is still there, on one page
// of `table`; a finished snapshot is recorded as done and the gap closed.
Status seed_one_page(RuntimeBindings& b, sqlite::Database& rw, std::string_view table, std::string_view hash,
                     std::string_view key, bool& seeding, Snapshot kind) {
  if (!seeding) return {};
  seeding = false;
  if (!ZV_TRY(seed_journal_from_table_paged(rw, table, hash, b.config))) return {};
  ZV_TRY(kind == Snapshot::rows ? b.state->mark_initial_snapshot_done(key)
                                : b.state->mark_telemetry_snapshot_done(key));
  return b.state->clear_capture_gap(key);
}

// Capture of `table` starts over from a snapshot: a gap for its key, its
// capture state and flag forgotten, so the next reconcile seeds it afresh.
Status restart_capture_from_snapshot(RuntimeBindings& b, sqlite::Database& rw, std::string_view table,
                                     std::string_view key) {
  remember_installed(b, table, std::nullopt);
  ZV_TRY(b.state->mark_capture_gap(key));
  if (ZV_TRY(table_exists(rw, "__zorvik_capture_state"))) ZV_TRY(forget_capture_state(rw, key));
  return b.state->delete_initial_snapshot_done(key);
}

// A captured table whose triggers someone else removed and whose layout
// changed meanwhile (an application that strips them around a migration
// SQLite would refuse with them in place, or a table dropped and made
// again): what was written meanwhile was not journalled, so the table is
// seeded again once its triggers are back.
Status restart_stripped_capture(RuntimeBindings& b, sqlite::Database& rw, std::string_view table,
                                std::string_view key) {
  log::info(kLogTarget, "capture triggers of a captured table were removed; capturing it again from a snapshot",
            {{"db", b.source_path}, {"table", std::string(table)}});
  return restart_capture_from_snapshot(b, rw, table, key);
}

Status reconcile_rows(RuntimeBindings& b, sqlite::Database& rw, sqlite::Database& ro, std::string_view table,
                      bool& seeding) {
  auto& store = *b.state;
  const auto fp = ZV_TRY(fingerprint_table(ro, table, ""));
  const std::string key = capture_scope_key(b.config, table);
  const std::string epoch = ZV_TRY(journal_epoch_for_table(store, table));
  const auto meta = ZV_TRY(store.journal_meta(table));
  if (!meta.journal_epoch.empty() && meta.journal_epoch != epoch) {
    ZV_TRY(store.set_journal_meta(table, epoch, 0, ""));
    ZV_TRY(store.delete_known_schema_hash(table));
    ZV_TRY(store.delete_initial_snapshot_done(key));
  }
  ZV_TRY(remember_capture_selection(b, table));
  ZV_TRY(ensure_capture_state_schema(rw));
  if (ZV_TRY(capture_state_snapshot_done(rw, key)).value_or(false) && !ZV_TRY(has_row_triggers(rw, table))) {
    // Triggers the drain of a cutover took down leave the layout as it was.
    const std::string known = ZV_TRY(store.known_schema_hash(table));
    if (!known.empty() && known != fp.schema_hash) ZV_TRY(restart_stripped_capture(b, rw, table, key));
  }
  const bool gap = ZV_TRY(store.has_capture_gap(key));

  if (!gap && !b.config.managed && ZV_TRY(store.is_initial_snapshot_done(key)))
    return steady_rows(b, rw, table, fp.schema_hash, key, gap);
  if (ZV_TRY(capture_state_snapshot_done(rw, key)).value_or(false))
    return steady_rows(b, rw, table, fp.schema_hash, key, gap);
  if (!gap && !b.config.snapshot_on_first_run) return steady_rows(b, rw, table, fp.schema_hash, key, gap);

  ZV_TRY(in_source_transaction(rw, [&]() -> Status {
    ZV_TRY(install_rows(b, rw, table, fp.schema_hash));
    return prepare_paged_snapshot(rw, key);
  }));
  return seed_one_page(b, rw, table, fp.schema_hash, key, seeding, Snapshot::rows);
}

Status requires_ts_column(std::string_view table) {
  return fail(fmt::format("telemetry table {} requires ts_column", quoted_text(table)));
}

Status reconcile_unmanaged_telemetry(RuntimeBindings& b, sqlite::Database& rw, sqlite::Database& ro,
                                     std::string_view table, const TableStrategy& strategy) {
  auto& store = *b.state;
  ensure_ts_index(rw, table, strategy.ts_column);
  if (!b.config.snapshot_on_first_run || ZV_TRY(store.is_telemetry_snapshot_done(table))) return {};
  const auto cursor = ZV_TRY(store.telemetry_cursor(table));
  if (!cursor.first.empty()) return store.mark_telemetry_snapshot_done(table);
  auto stmt = ZV_TRY(ro.prepare(fmt::format("SELECT COUNT(*) FROM {}", quote_ident(table))));
  ZV_TRY(stmt.step());
  if (ZV_TRY(stmt.column<std::int64_t>(0)) == 0) return store.mark_telemetry_snapshot_done(table);
  if (trim(strategy.ts_column).empty()) return requires_ts_column(table);
  // The telemetry flush sends the existing rows first.
  return {};
}

Status reconcile_managed_telemetry(RuntimeBindings& b, sqlite::Database& rw, std::string_view table,
                                   const TableStrategy& strategy, bool& seeding) {
  auto& store = *b.state;
  if (trim(strategy.ts_column).empty()) return requires_ts_column(table);
  const auto fp = ZV_TRY(fingerprint_table(rw, table, strategy.ts_column));
  ZV_TRY(remember_capture_selection(b, table));
  ZV_TRY(ensure_capture_state_schema(rw));
  const std::string key = capture_scope_key(b.config, table);

  if (ZV_TRY(capture_state_snapshot_done(rw, key)).value_or(false)) {
    const bool current =
        installed(b, table) == fmt::format("telemetry:{}", fp.schema_hash) && ZV_TRY(has_telemetry_trigger(rw, table));
    if (!current) ZV_TRY(install_telemetry(b, rw, table, fp.schema_hash));
    if (ZV_TRY(store.is_telemetry_snapshot_done(key))) return {};
    return store.mark_telemetry_snapshot_done(key);
  }
  const bool fresh = !b.config.snapshot_on_first_run && !ZV_TRY(store.has_capture_gap(key));
  ZV_TRY(in_source_transaction(rw, [&]() -> Status {
    ZV_TRY(install_telemetry(b, rw, table, fp.schema_hash));
    if (fresh) return mark_capture_state_done(rw, key);
    return prepare_paged_snapshot(rw, key);
  }));
  if (fresh) {
    ZV_TRY(store.mark_telemetry_snapshot_done(key));
    return store.clear_capture_gap(key);
  }
  return seed_one_page(b, rw, table, fp.schema_hash, key, seeding, Snapshot::telemetry);
}

// Capture of a table that is not (or no longer) row-captured is taken down:
// a gap for its key (a later selection snapshots again), no triggers, no
// capture state or flags.
Status tear_down_capture(RuntimeBindings& b, sqlite::Database& rw, std::string_view table) {
  auto& store = *b.state;
  const std::string key = capture_scope_key(b.config, table);
  ZV_TRY(store.mark_capture_gap(key));
  ZV_TRY(sqlite_replication_engine::remove_row_triggers(rw, table));
  remember_installed(b, table, std::nullopt);
  if (ZV_TRY(table_exists(rw, "__zorvik_capture_state"))) ZV_TRY(forget_capture_state(rw, key));
  ZV_TRY(store.delete_initial_snapshot_done(key));
  return store.delete_telemetry_snapshot_done(key);
}

// A table whose row triggers are still installed although it is no longer
// captured as rows: capture taken down, then its queued work and the journal
// rows nobody will read any more quarantined, so the source stops
// journalling for nobody and nothing is lost unseen.
Status leave_row_capture(RuntimeBindings& b, sqlite::Database& rw, std::string_view table) {
  log::info(kLogTarget, "table no longer captured as rows; removing its capture", {{"table", std::string(table)}});
  ZV_TRY(tear_down_capture(b, rw, table));
  ZV_TRY(b.state->quarantine_table_work(table, kTableLeftRowCapture));
  for (;;) {
    auto entries = ZV_TRY(sqlite_replication_engine::read_journal_batch(rw, table, 0, kQuarantinePage));
    if (entries.empty()) return {};
    ZV_TRY(quarantine_journal_entries(b, rw, table, entries));
  }
}

// Why `table` cannot be captured through triggers, if it cannot: SQLite
// allows no trigger on a virtual table, a shadow table is the storage of one,
// and row capture keys every change by an explicit primary key.
Result<std::optional<std::string>> capture_refusal(sqlite::Database& rw, std::string_view table, bool rows) {
  auto stmt = ZV_TRY(rw.prepare_cached("SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1"));
  ZV_TRY(stmt.bind(1, table));
  const std::string type = ZV_TRY(stmt.step()) ? ZV_TRY(stmt.column<std::string>(0)) : std::string();
  if (type == "virtual")
    return std::optional<std::string>(fmt::format("table {} is a virtual table", quoted_text(table)));
  if (type == "shadow")
    return std::optional<std::string>(fmt::format("table {} is a shadow table of a virtual table", quoted_text(table)));
  if (!rows) return std::optional<std::string>();
  const auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(rw, table));
  if (std::ranges::none_of(columns, [](const auto& c) { return c.pk > 0; }))
    return std::optional<std::string>(fmt::format("table {} has no explicit primary key", quoted_text(table)));
  return std::optional<std::string>();
}

Status reconcile_table(RuntimeBindings& b, sqlite::Database& rw, sqlite::Database& ro, std::string_view table,
                       bool& seeding, std::map<std::string, std::string>& left_out) {
  const TableStrategy strategy = b.config.strategy_for(table);
  const bool triggers = strategy.strategy == "rows" || (strategy.strategy == "telemetry" && b.config.managed);
  if (triggers) {
    if (auto reason = ZV_TRY(capture_refusal(rw, table, strategy.strategy == "rows"))) {
      left_out.emplace(table, std::move(*reason));
      return {};
    }
  }
  if (strategy.strategy == "rows") return reconcile_rows(b, rw, ro, table, seeding);
  if (ZV_TRY(has_row_triggers(rw, table))) ZV_TRY(leave_row_capture(b, rw, table));
  if (strategy.strategy == "telemetry") {
    if (b.config.managed) return reconcile_managed_telemetry(b, rw, table, strategy, seeding);
    return reconcile_unmanaged_telemetry(b, rw, ro, table, strategy);
  }
  if (b.config.managed) return tear_down_capture(b, rw, table);
  return {};
}

// Capture triggers that no longer sit on the table they are named for: a
// table renamed by the application takes its triggers along, and they would
// go on journalling its changes under the old name, beside the new name's
// own. They are dropped, and the table they sit on is captured from a
// snapshot, since its changes since the rename went under the old name.
Status drop_renamed_table_triggers(RuntimeBindings& b, sqlite::Database& rw) {
  std::vector<std::pair<std::string, std::string>> stale;
  {
    auto stmt = ZV_TRY(rw.prepare_cached(
        "SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE '\\_\\_zorvik\\_%' ESCAPE "
        "'\\' ORDER BY name"));
    while (ZV_TRY(stmt.step())) {
      auto name = ZV_TRY(stmt.column<std::string>(0));
      auto table = ZV_TRY(stmt.column<std::string>(1));
      const bool named_for_table =
          std::ranges::any_of(sqlite_replication_engine::kCaptureTriggerSuffixes, [&](std::string_view suffix) {
            return name == sqlite_replication_engine::capture_trigger_name(table, suffix);
          });
      if (!named_for_table) stale.emplace_back(std::move(name), std::move(table));
    }
  }
  for (const auto& [name, table] : stale) {
    log::info(kLogTarget, "capture trigger of a renamed table removed; capturing the table under its new name",
              {{"db", b.source_path}, {"trigger", name}, {"table", table}});
    ZV_TRY(rw.exec("DROP TRIGGER IF EXISTS " + quote_ident(name)));
    ZV_TRY(restart_capture_from_snapshot(b, rw, table, capture_scope_key(b.config, table)));
  }
  return {};
}

// The table names the journal holds rows of, each once, through the index.
Result<std::vector<std::string>> journal_table_names(sqlite::Database& db) {
  auto stmt = ZV_TRY(db.prepare_cached(
      "WITH RECURSIVE names(name) AS (SELECT MIN(table_name) FROM __zorvik_journal UNION ALL "
      "SELECT (SELECT MIN(table_name) FROM __zorvik_journal WHERE table_name > names.name) FROM names "
      "WHERE names.name IS NOT NULL) SELECT name FROM names WHERE name IS NOT NULL"));
  std::vector<std::string> out;
  while (ZV_TRY(stmt.step())) out.push_back(ZV_TRY(stmt.column<std::string>(0)));
  return out;
}

// Journal rows under a name no table of the source bears any more (renamed
// or dropped) would never be read nor pruned: they go to the quarantine.
Status quarantine_orphaned_journal(RuntimeBindings& b, sqlite::Database& rw) {
  if (!ZV_TRY(table_exists(rw, "__zorvik_journal"))) return {};
  for (const auto& table : ZV_TRY(journal_table_names(rw))) {
    if (ZV_TRY(table_exists(rw, table))) continue;
    log::info(kLogTarget, "journal rows of a table that no longer exists quarantined",
              {{"db", b.source_path}, {"table", table}});
    for (;;) {
      auto entries = ZV_TRY(sqlite_replication_engine::read_journal_batch(rw, table, 0, kQuarantinePage));
      if (entries.empty()) break;
      ZV_TRY(quarantine_journal_entries(*b.state, rw, table, entries, kTableGone));
    }
  }
  return {};
}

std::string describe_left_out(const std::map<std::string, std::string>& left_out) {
  std::string out;
  for (const auto& [table, reason] : left_out) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out;
}

// Keeps the pass's left-out tables and logs the list when it changed.
void record_left_out(RuntimeBindings& b, std::map<std::string, std::string> left_out) {
  const bool changed = b.left_out.with([&](std::map<std::string, std::string>& m) {
    if (m == left_out) return false;
    m = left_out;
    return true;
  });
  if (!changed) return;
  if (left_out.empty()) {
    log::info(kLogTarget, "sqlite replication captures every table again", {{"db", b.source_path}});
    return;
  }
  log::warn(kLogTarget, "sqlite replication tables left out of capture; every other table is captured",
            {{"db", b.source_path}, {"tables", describe_left_out(left_out)}});
}

// The source's connections for a pass, proved to be the recorded source.
struct Connections {
  sqlite::Database rw;
  sqlite::Database ro;
};

Result<Connections> open_pair(RuntimeBindings& b) {
  ZV_TRY(b.state->ensure_owned());
  Connections c{ZV_TRY(open_runtime_source_rw(b)), ZV_TRY(sqlite_replication_engine::open_source_ro(b.source_path))};
  ZV_TRY(validate_runtime_source_pair(b, c.rw, c.ro));
  return c;
}

}  // namespace

Status in_source_transaction(sqlite::Database& rw, const std::function<Status()>& body) {
  ZV_TRY(rw.exec("BEGIN IMMEDIATE"));
  Status st = body();
  if (st) st = rw.exec("COMMIT");
  if (!st) {
    if (rw.in_transaction()) (void)rw.exec("ROLLBACK");
    return st;
  }
  return {};
}

void ensure_ts_index(sqlite::Database& rw, std::string_view table, std::string_view column) {
  auto attempt = [&]() -> Status {
    std::vector<std::string> candidates;
    {
      auto list = ZV_TRY(rw.prepare(fmt::format("PRAGMA index_list({})", quote_ident(table))));
      while (ZV_TRY(list.step())) {
        if (ZV_TRY(list.column<std::int64_t>(4)) == 0) candidates.push_back(ZV_TRY(list.column<std::string>(1)));
      }
    }
    for (const auto& index : candidates) {
      auto info = ZV_TRY(rw.prepare(fmt::format("PRAGMA index_info({})", quote_ident(index))));
      if (ZV_TRY(info.step()) && !info.is_null(2) && ZV_TRY(info.column<std::string>(2)) == column) return {};
    }
    const std::string name = fmt::format("__zorvik_ts_{}", table);
    return rw.exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", quote_ident(name), quote_ident(table),
                               quote_ident(column)));
  };
  if (auto st = attempt(); !st) {
    log::warn(kLogTarget, "telemetry ts index not created; cursor reads will scan the table",
              {{"table", std::string(table)}, {"error", st.error().render()}});
  }
}

std::vector<std::string> rotate_tables(std::vector<std::string> tables, std::uint64_t pass) {
  if (!tables.empty()) std::rotate(tables.begin(), tables.begin() + pass % tables.size(), tables.end());
  return tables;
}

Status bootstrap_tables(RuntimeBindings& bindings) {
  ZV_TRY(bindings.state->ensure_owned());
  auto rw = ZV_TRY(open_runtime_source_rw(bindings));
  ZV_TRY(sqlite_replication_engine::ensure_journal_schema(rw));
  auto ro = ZV_TRY(capture_source_identity(bindings, rw));
  return reconcile_tables(bindings, rw, ro, true);
}

Status reconcile_tables(RuntimeBindings& bindings, sqlite::Database& rw, sqlite::Database& ro, bool seeding_allowed) {
  bool seeding = seeding_allowed;
  ZV_TRY(drop_renamed_table_triggers(bindings, rw));
  ZV_TRY(quarantine_orphaned_journal(bindings, rw));
  std::map<std::string, std::string> left_out;
  for (const auto& table : ZV_TRY(list_user_tables(ro)))
    ZV_TRY(reconcile_table(bindings, rw, ro, table, seeding, left_out));
  record_left_out(bindings, std::move(left_out));
  if (!bindings.config.managed) return {};
  for (const auto& table : ZV_TRY(bindings.state->pending_tables())) {
    if (bindings.config.strategy_for(table).strategy == "ignore")
      ZV_TRY(bindings.state->quarantine_table_work(table, kTableRevoked));
  }
  return {};
}

Status bootstrap_announce(RuntimeBindings& bindings, bool* bootstrap_failed) {
  if (bootstrap_failed) *bootstrap_failed = false;
  if (auto st = bootstrap_tables(bindings); !st) {
    if (bootstrap_failed) *bootstrap_failed = true;
    return st;
  }
  {
    auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(bindings.source_path));
    for (const auto& table : ZV_TRY(list_user_tables(ro))) {
      if (bindings.config.strategy_for(table).strategy != "rows" || bindings.is_left_out(table)) continue;
      const auto fp = ZV_TRY(fingerprint_table(ro, table, ""));
      ZV_TRY(publish_schema_observe(bindings, fp.fingerprint, fp.schema_hash));
    }
  }
  return flush_all_tables(bindings);
}

Status flush_all_tables(RuntimeBindings& bindings, bool* backlog) {
  if (backlog) *backlog = false;
  auto c = ZV_TRY(open_pair(bindings));
  ZV_TRY(reconcile_tables(bindings, c.rw, c.ro, false));
  const auto tables = rotate_tables(ZV_TRY(list_user_tables(c.ro)), FLUSH_PASS.fetch_add(1));
  std::optional<Error> first;
  for (const auto& table : tables) {
    if (bindings.is_left_out(table)) continue;
    const TableStrategy strategy = bindings.config.strategy_for(table);
    Status st;
    if (strategy.strategy == "telemetry") {
      st = bindings.config.managed
               ? flush::flush_managed_telemetry(bindings, c.rw, c.ro, table, strategy.ts_column)
               : flush::flush_telemetry(bindings, c.ro, table, strategy.ts_column, strategy.include_columns);
    } else if (strategy.strategy == "rows") {
      if (backlog && !*backlog) {
        auto stats = journal_stats(c.rw, table);
        *backlog = stats && stats->row_count > flush::kRowBatchLimit;
      }
      st = flush::flush_rows(bindings, c.rw, c.ro, table);
    }
    if (!st && !first) first = std::move(st.error()).context("flush " + table);
  }
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace zorvik::sqlite_replication
