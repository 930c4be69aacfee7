#include "module/drain.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "flush/rows.hpp"
#include "flush/telemetry.hpp"
#include "module/capture.hpp"
#include "source/catalog.hpp"
#include "source/delivery.hpp"
#include "source/identity.hpp"
#include "source/journal_quarantine.hpp"
#include "sqlite_replication_engine/schema.hpp"

namespace zorvik::sqlite_replication {

using sqlite::quote_ident;

namespace fs = std::filesystem;
using sqlite_replication_engine::JournalEntry;

namespace {

constexpr std::string_view kLogTarget = "sqlite_replication::drain";

// The keys of a JSON object; none when `value` is not one.
std::optional<std::vector<std::string>> object_keys(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, _] : value->items()) keys.push_back(key);
  return keys;
}

Result<std::set<std::string>> primary_key_set(sqlite::Database& db, std::string_view table) {
  std::set<std::string> pk;
  if (!ZV_TRY(table_exists(db, table))) return pk;
  for (const auto& c : ZV_TRY(sqlite_replication_engine::read_table_columns(db, table)))
    if (c.pk >= 1) pk.insert(c.name);
  return pk;
}

// The user tables and the tables with queued work, each once.
Result<std::set<std::string>> tables_with_work(RuntimeBindings& b, sqlite::Database& db,
                                               std::set<std::string>* user_tables = nullptr) {
  std::set<std::string> tables;
  for (auto& t : ZV_TRY(list_user_tables(db))) {
    if (user_tables) user_tables->insert(t);
    tables.insert(std::move(t));
  }
  for (auto& t : ZV_TRY(b.state->pending_tables())) tables.insert(std::move(t));
  return tables;
}

Status delete_journal_entries(sqlite::Database& rw, std::string_view table, const std::vector<JournalEntry>& entries) {
  std::string sql = "DELETE FROM __zorvik_journal WHERE table_name = ? AND commit_seq IN (";
  for (std::size_t i = 0; i < entries.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto stmt = ZV_TRY(rw.prepare(sql));
  ZV_TRY(stmt.bind(1, table));
  for (std::size_t i = 0; i < entries.size(); ++i) ZV_TRY(stmt.bind(static_cast<int>(i) + 2, entries[i].commit_seq));
  ZV_TRY(stmt.step());
  return {};
}

// The journal batches, buffered batches, intent and upload of `table` that
// the candidate cannot carry, into the quarantine.
Status set_aside_incompatible(RuntimeBindings& b, sqlite::Database& rw, std::string_view table,
                              const TableStrategy* candidate) {
  auto& store = *b.state;
  const std::set<std::string> pk = ZV_TRY(primary_key_set(rw, table));

  std::int64_t after = 0;
  for (;;) {
    auto entries = ZV_TRY(sqlite_replication_engine::read_journal_batch(rw, table, after, kDrainJournalPage));
    if (entries.empty()) break;
    after = entries.back().commit_seq;
    if (journal_batch_is_compatible(entries, candidate, pk)) continue;
    ZV_TRY(quarantine_journal_copies(store, table, entries, kLegacyIncompatible));
    ZV_TRY(delete_journal_entries(rw, table, entries));
  }

  for (const auto& [id, item] : ZV_TRY(store.peek_buffer(table, -1))) {
    if (!candidate || !serialized_work_is_compatible(item.payload, candidate, pk))
      ZV_TRY(store.quarantine_buffer_item(id, kLegacyIncompatible));
  }
  if (auto intent = ZV_TRY(store.outgoing_intent(table))) {
    if (!candidate || !serialized_work_is_compatible(intent->payload, candidate, pk))
      ZV_TRY(store.quarantine_outgoing_intent(table, kLegacyIncompatible));
  }
  if (auto upload = ZV_TRY(store.pending_upload_for_table(table))) {
    if (!pending_upload_is_compatible(*upload, candidate))
      ZV_TRY(store.quarantine_pending_upload(upload->batch_id, kLegacyIncompatible));
  }
  return {};
}

enum class PassResult { idle, pending, waiting_for_grant };

// One drain pass after the flush: capture kept down, what the candidate
// carries delivered, and whether anything still waits. `pending` names the
// tables that do.
Result<PassResult> deliver_pass(RuntimeBindings& b, sqlite::Database& rw, const SqliteReplicationConfig* candidate,
                                std::vector<std::string>& pending) {
  auto& store = *b.state;
  std::set<std::string> user_tables;
  const auto tables = ZV_TRY(tables_with_work(b, rw, &user_tables));
  for (const auto& table : tables) {
    // The worker's own set-up, which the freeze flag does not hold back,
    // may have put them back.
    if (b.config.strategy_for(table).strategy == "rows")
      ZV_TRY(sqlite_replication_engine::remove_row_triggers(rw, table));
    if (!candidate) continue;
    if (auto intent = ZV_TRY(store.outgoing_intent(table))) ZV_TRY(deliver_outgoing_intent(b, &rw, *intent));
    ZV_TRY(drain_buffer(b, table));
    bool waits = false;
    if (user_tables.contains(table) && ZV_TRY(journal_stats(rw, table)).row_count > 0) waits = true;
    if (!ZV_TRY(store.peek_buffer(table, 1)).empty()) waits = true;
    if (ZV_TRY(store.pending_upload_for_table(table))) return PassResult::waiting_for_grant;
    if (waits) pending.push_back(table);
  }
  return pending.empty() ? PassResult::idle : PassResult::pending;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

bool projected_keys_are_compatible(const std::vector<std::string>& keys, const std::vector<std::string>& include,
                                   const std::set<std::string>& primary_key) {
  if (include.empty()) return true;
  const std::set<std::string> allowed(include.begin(), include.end());
  for (const auto& k : keys)
    if (!allowed.contains(k) && !primary_key.contains(k)) return false;
  return true;
}

bool serialized_work_is_compatible(std::string_view payload, const TableStrategy* candidate,
                                   const std::set<std::string>& primary_key) {
  auto batch = parse_json_strict(payload);
  if (!batch || !candidate) return false;
  const bool rows = candidate->strategy == "rows";
  if (!rows && candidate->strategy != "telemetry") return false;
  if (json_text_member(*batch, "capture_strategy") != (rows ? "sqlite_row_batch_v1" : "sqlite_telemetry_batch_v1"))
    return false;
  const Json* items = json_member(*batch, "rows");
  if (!items || !items->is_array()) return false;
  for (const auto& item : *items) {
    auto keys = object_keys(json_member(item, rows ? "row" : "fields"));
    if (!keys || !projected_keys_are_compatible(*keys, candidate->include_columns, primary_key)) return false;
  }
  return true;
}

bool pending_upload_is_compatible(const state::PendingUpload& upload, const TableStrategy* candidate) {
  if (!candidate) return false;
  auto recorded = parse_table_strategy(upload.selection_json);
  if (!recorded || recorded->strategy != candidate->strategy || recorded->ts_column != candidate->ts_column)
    return false;
  if (candidate->include_columns.empty()) return true;
  if (recorded->include_columns.empty()) return false;
  const std::set<std::string> allowed(candidate->include_columns.begin(), candidate->include_columns.end());
  for (const auto& c : recorded->include_columns)
    if (!allowed.contains(c)) return false;
  return true;
}

bool journal_batch_is_compatible(const std::vector<JournalEntry>& entries, const TableStrategy* candidate,
                                 const std::set<std::string>& primary_key) {
  if (!candidate || candidate->strategy != "rows") return false;
  for (const auto& e : entries) {
    if (e.op == "delete") continue;
    if (!e.row_json) return false;
    auto row = parse_json_strict(*e.row_json);
    if (!row) return false;
    auto keys = object_keys(&*row);
    if (!keys || !projected_keys_are_compatible(*keys, candidate->include_columns, primary_key)) return false;
  }
  return true;
}

Status flush_selected_without_reconcile(RuntimeBindings& bindings, sqlite::Database& rw) {
  auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(bindings.source_path));
  std::optional<Error> first;
  for (const auto& table : ZV_TRY(list_user_tables(ro))) {
    const TableStrategy strategy = bindings.config.strategy_for(table);
    Status st;
    if (strategy.strategy == "telemetry") {
      st = bindings.config.managed
               ? flush::flush_managed_telemetry(bindings, rw, ro, table, strategy.ts_column)
               : flush::flush_telemetry(bindings, ro, table, strategy.ts_column, strategy.include_columns);
    } else if (strategy.strategy == "rows") {
      st = flush::flush_rows(bindings, rw, ro, table);
    }
    if (!st && !first) first = std::move(st.error()).context("flush " + table);
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<DrainOutcome> freeze_and_drain_legacy_for_candidate(RuntimeBindings& bindings,
                                                           const SqliteReplicationConfig* candidate,
                                                           DrainLimits limits) {
  std::error_code ec;
  if (!fs::exists(bindings.source_path, ec)) return DrainOutcome::ready;
  auto rw = ZV_TRY(open_runtime_source_rw(bindings));
  ZV_TRY(validate_runtime_source(bindings, rw));

  ZV_TRY(in_source_transaction(rw, [&]() -> Status {
    std::map<std::string, std::int64_t> bounds;
    for (const auto& table : ZV_TRY(list_user_tables(rw))) {
      const std::string strategy = bindings.config.strategy_for(table).strategy;
      if (strategy == "telemetry") {
        auto stmt = ZV_TRY(rw.prepare(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", quote_ident(table))));
        ZV_TRY(stmt.step());
        bounds[table] = ZV_TRY(stmt.column<std::int64_t>(0));
      } else if (strategy == "rows") {
        ZV_TRY(sqlite_replication_engine::remove_row_triggers(rw, table));
      }
    }
    bindings.set_freeze_bounds(std::move(bounds));
    return {};
  }));

  for (const auto& table : ZV_TRY(tables_with_work(bindings, rw))) {
    std::optional<TableStrategy> wanted;
    if (candidate) wanted = candidate->strategy_for(table);
    ZV_TRY(set_aside_incompatible(bindings, rw, table, wanted ? &*wanted : nullptr));
  }

  const auto began = std::chrono::steady_clock::now();
  for (int pass = 1;; ++pass) {
    ZV_TRY(flush_selected_without_reconcile(bindings, rw));
    std::vector<std::string> pending;
    switch (ZV_TRY(deliver_pass(bindings, rw, candidate, pending))) {
      case PassResult::idle:
        return DrainOutcome::ready;
      case PassResult::waiting_for_grant:
        return DrainOutcome::not_ready;
      case PassResult::pending:
        break;
    }
    if (pass >= limits.passes || std::chrono::steady_clock::now() - began >= limits.time) {
      log::warn(kLogTarget, "sqlite replication drain ended with work still pending; the cutover waits",
                {{"db", bindings.source_path}, {"tables", joined(pending)}, {"passes", std::to_string(pass)}});
      return DrainOutcome::not_ready;
    }
  }
}

void resume_legacy_capture(const std::vector<std::shared_ptr<RuntimeBindings>>& all) {
  for (const auto& b : all) {
    b->unfreeze();
    b->clear_freeze_bounds();
    if (auto st = bootstrap_tables(*b); !st)
      log::debug(kLogTarget, "capture set-up after resuming deferred to the worker",
                 {{"db", b->source_path}, {"error", st.error().render()}});
  }
}

}  // namespace zorvik::sqlite_replication
