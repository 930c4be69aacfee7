#include "flush/telemetry.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <utility>

#include "common/json_string.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "flush/rows.hpp"
#include "secondary/uploads.hpp"
#include "source/catalog.hpp"
#include "source/delivery.hpp"
#include "source/journal_quarantine.hpp"
#include "source/schema_announce.hpp"
#include "source/seeding.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "values/names.hpp"
#include "values/telemetry_batch.hpp"
#include "values/values.hpp"

namespace zorvik::sqlite_replication::flush {

using sqlite::join_quoted_idents;
using sqlite::quote_ident;

namespace {

constexpr std::string_view kPoisonWorkKind = "telemetry";

std::string telemetry_ts_column(std::string_view ts_column) {
  const auto t = trim(ts_column);
  return t.empty() ? std::string(kDefaultTsColumn) : std::string(t);
}

Status mark_snapshot_done(RuntimeBindings& bindings, std::string_view table) {
  return bindings.state->mark_telemetry_snapshot_done(table);
}

// Rows that can never be sent are quarantined once and then skipped by
// rowid. The reading position does not move onto them: such a row's raw
// timestamp may sort after rows still to come ("n/a" after every digit), and
// a position there would hide them.
std::string skipped_key(std::string_view table) {
  return "telemetry_skipped_rowids:" + std::string(table);
}

Result<std::set<std::int64_t>> skipped_rowids(state::StateStore& store, std::string_view table) {
  const std::string text = ZV_TRY(store.meta_value(skipped_key(table)));
  std::set<std::int64_t> out;
  if (text.empty()) return out;
  const Json ids = ZV_TRY(parse_json_strict(text));
  if (!ids.is_array()) return fail("stored skipped telemetry rowids are not a list");
  for (const auto& id : ids)
    if (id.is_number_integer()) out.insert(id.get<std::int64_t>());
  return out;
}

Status quarantine_source_row(RuntimeBindings& bindings, std::string_view table, const TelemetrySourceRow& row,
                             std::string_view reason, std::set<std::int64_t>& skipped) {
  Json kept = Json::object();
  kept["fields"] = row.fields;
  kept["rowid"] = row.rowid;
  kept["ts_raw"] = row.ts_raw;
  ZV_TRY(bindings.state->quarantine_bytes(kPoisonWorkKind, table,
                                          kept.dump(-1, ' ', false, Json::error_handler_t::replace), reason));
  skipped.insert(row.rowid);
  return bindings.state->set_meta_value(skipped_key(table), Json(skipped).dump());
}

wire::TelemetryRow to_wire_row(const TelemetrySourceRow& r) {
  wire::TelemetryRow w;
  w.ts = r.ts;
  w.row_id = new_uuid_v7();
  w.fields = r.fields;
  return w;
}

// The fitting's error for a run whose first row alone is too large, else
// none (the failure lies elsewhere).
std::optional<std::string> single_row_refusal(std::string_view table, std::string_view hash,
                                              const std::optional<sqlite_replication_engine::SchemaFingerprint>& fp,
                                              std::int64_t seq, const wire::TelemetryRow& row, std::uint64_t max,
                                              const wire::IdentityFields& identity) {
  auto one = fit_telemetry_batch(table, hash, fp, seq, {row}, max, identity);
  if (one) return std::nullopt;
  return one.error().render();
}

}  // namespace

// ---- unmanaged reader

Result<bool> has_telemetry_rows_after_cursor(sqlite::Database& conn, std::string_view table, std::string_view ts_column,
                                             std::string_view raw, std::int64_t rowid) {
  const std::string t = quote_ident(table);
  const std::string ts = quote_ident(ts_column);
  if (!raw.empty() || rowid > 0) {
    auto stmt = ZV_TRY(
        conn.prepare("SELECT 1 FROM " + t + " WHERE " + ts + " >= ?1 AND (" + ts + " > ?1 OR rowid > ?2) LIMIT 1"));
    ZV_TRY(stmt.bind_all(raw, rowid));
    return ZV_TRY(stmt.step());
  }
  auto stmt = ZV_TRY(conn.prepare("SELECT 1 FROM " + t + " LIMIT 1"));
  return ZV_TRY(stmt.step());
}

Status fast_forward_telemetry_cursor(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                                     std::string_view ts_column) {
  const std::string ts = quote_ident(ts_column);
  auto stmt = ZV_TRY(
      conn.prepare("SELECT rowid, " + ts + " FROM " + quote_ident(table) + " ORDER BY " + ts + " DESC, rowid DESC"));
  // The newest row whose timestamp reads; rows above it that cannot be read
  // are skipped with the rest of the existing rows.
  std::optional<std::int64_t> found;
  std::string raw;
  std::string normalised;
  while (!found && ZV_TRY(stmt.step())) {
    raw = sqlite_value_to_string(ZV_TRY(read_sql_value(stmt, 1)));
    if (auto n = normalize_timestamp(raw)) {
      normalised = std::move(*n);
      found = ZV_TRY(stmt.column<std::int64_t>(0));
    }
  }
  if (!found) return mark_snapshot_done(bindings, table);
  const std::int64_t rowid = *found;
  auto& store = *bindings.state;
  const std::int64_t seq = ZV_TRY(store.next_batch_seq(table));
  ZV_TRY(store.advance_batch_seq(table, seq, normalised, new_uuid_v7()));
  ZV_TRY(store.set_telemetry_source_row_id(table, rowid));
  ZV_TRY(store.set_telemetry_ts_raw(table, raw));
  return mark_snapshot_done(bindings, table);
}

Result<std::vector<TelemetrySourceRow>> read_telemetry_rows(sqlite::Database& conn, std::string_view table,
                                                            std::string_view ts_column, bool snapshot,
                                                            std::string_view raw, std::int64_t rowid,
                                                            const std::vector<std::string>& include_columns,
                                                            std::optional<std::int64_t> ceiling) {
  const auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(conn, table));
  std::vector<std::string> names;
  int ts_index = -1;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.push_back(columns[i].name);
    if (columns[i].name == ts_column) ts_index = static_cast<int>(i);
  }
  if (ts_index < 0)
    return fail(fmt::format("table {} has no ts column {}", quoted_text(table), quoted_text(ts_column)));

  const std::string ts = quote_ident(ts_column);
  std::string sql = "SELECT rowid, " + join_quoted_idents(names) + " FROM " + quote_ident(table);
  std::vector<std::string> conditions;
  int next = 1;
  const bool after = !snapshot && (!raw.empty() || rowid > 0);
  if (after) {
    conditions.push_back(ts + " >= ?1 AND (" + ts + " > ?1 OR rowid > ?2)");
    next = 3;
  }
  int ceiling_index = 0;
  if (ceiling) {
    ceiling_index = next++;
    conditions.push_back("rowid <= ?" + std::to_string(ceiling_index));
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  const int limit_index = next;
  sql += " ORDER BY " + ts + " ASC, rowid ASC LIMIT ?" + std::to_string(limit_index);

  const std::set<std::string> selected(include_columns.begin(), include_columns.end());
  std::vector<int> field_columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (static_cast<int>(i) == ts_index) continue;
    if (selected.empty() || selected.contains(columns[i].name) || columns[i].pk >= 1)
      field_columns.push_back(static_cast<int>(i));
  }

  auto stmt = ZV_TRY(conn.prepare(sql));
  if (after) ZV_TRY(stmt.bind_all(raw, rowid));
  if (ceiling) ZV_TRY(stmt.bind(ceiling_index, *ceiling));
  ZV_TRY(stmt.bind(limit_index, kTelemetryPageRows));
  std::vector<TelemetrySourceRow> out;
  while (ZV_TRY(stmt.step())) {
    TelemetrySourceRow r;
    r.rowid = ZV_TRY(stmt.column<std::int64_t>(0));
    r.ts_raw = sqlite_value_to_string(ZV_TRY(read_sql_value(stmt, 1 + ts_index)));
    if (auto n = normalize_timestamp(r.ts_raw)) {
      r.ts = std::move(*n);
    } else {
      r.ts_error = std::move(n.error()).context("normalize ts for rowid " + std::to_string(r.rowid)).render();
    }
    for (int c : field_columns) r.fields[names[c]] = sqlite_value_to_json(ZV_TRY(read_sql_value(stmt, 1 + c)));
    out.push_back(std::move(r));
  }
  return out;
}

Status flush_telemetry(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                       std::string_view ts_column_in, const std::vector<std::string>& include_columns) {
  const std::string ts_column = telemetry_ts_column(ts_column_in);
  auto& store = *bindings.state;
  if (ZV_TRY(store.is_paused(table))) return {};
  if (auto intent = ZV_TRY(store.outgoing_intent(table))) return deliver_outgoing_intent(bindings, nullptr, *intent);

  const auto cursor = ZV_TRY(store.telemetry_cursor(table));
  std::int64_t rowid = ZV_TRY(store.telemetry_source_row_id(table));
  std::string raw = ZV_TRY(store.telemetry_ts_raw(table));
  bool snapshot = false;
  if (!cursor.first.empty()) {
    if (!ZV_TRY(has_telemetry_rows_after_cursor(conn, table, ts_column, raw, rowid))) return {};
  } else if (bindings.config.snapshot_on_first_run && !ZV_TRY(store.is_telemetry_snapshot_done(table))) {
    snapshot = true;
  } else {
    return fast_forward_telemetry_cursor(bindings, conn, table, ts_column);
  }

  const auto fp = ZV_TRY(fingerprint_table(conn, table, ts_column));
  const bool include = ZV_TRY(announce_schema_if_needed(bindings, table, fp.fingerprint, fp.schema_hash));
  const std::optional<sqlite_replication_engine::SchemaFingerprint> carried =
      include ? std::optional(fp.fingerprint) : std::nullopt;
  const std::string topic = wire::topic_for(bindings.root_topic, wire::Topic::telemetry_batch);
  const wire::IdentityFields identity = active_identity(bindings.config);
  auto skipped = ZV_TRY(skipped_rowids(store, table));
  int built = 0;

  for (;;) {
    auto page = ZV_TRY(bindings.telemetry_freeze_bounds.with([&](std::map<std::string, std::int64_t>& bounds) {
      std::optional<std::int64_t> ceiling;
      if (auto it = bounds.find(std::string(table)); it != bounds.end()) ceiling = it->second;
      return read_telemetry_rows(conn, table, ts_column, snapshot, raw, rowid, include_columns, ceiling);
    }));
    if (page.empty()) {
      if (snapshot) ZV_TRY(mark_snapshot_done(bindings, table));
      return {};
    }

    std::size_t offset = 0;
    while (offset < page.size()) {
      const TelemetrySourceRow& head = page[offset];
      // Reading goes on after a row that can never be sent; the stored
      // position moves only with the next delivered row.
      auto pass_over = [&] {
        raw = head.ts_raw;
        rowid = head.rowid;
        ++offset;
      };
      if (skipped.contains(head.rowid)) {
        pass_over();
        continue;
      }
      if (head.ts_error) {
        ZV_TRY(quarantine_source_row(bindings, table, head, *head.ts_error, skipped));
        pass_over();
        continue;
      }
      std::vector<wire::TelemetryRow> rows;
      for (std::size_t i = offset; i < page.size() && !page[i].ts_error && !skipped.contains(page[i].rowid); ++i)
        rows.push_back(to_wire_row(page[i]));
      const std::int64_t seq = ZV_TRY(store.next_batch_seq(table));
      auto fitted =
          fit_telemetry_batch(table, fp.schema_hash, carried, seq, rows, bindings.max_payload_bytes, identity);
      if (!fitted) {
        auto refusal =
            single_row_refusal(table, fp.schema_hash, carried, seq, rows.front(), bindings.max_payload_bytes, identity);
        if (!refusal) return fail(std::move(fitted.error()));
        ZV_TRY(quarantine_source_row(bindings, table, head, *refusal, skipped));
        pass_over();
        continue;
      }
      const TelemetrySourceRow& last = page[offset + fitted->row_count - 1];
      state::OutgoingIntent intent;
      intent.source_table = std::string(table);
      intent.intent_kind = "telemetry";
      intent.topic = topic;
      intent.payload = std::move(fitted->payload);
      intent.schema_hash = fp.schema_hash;
      intent.next_batch_seq = seq + 1;
      intent.cursor_ts = last.ts;
      intent.cursor_row_id = fitted->batch.rows.back().row_id.value_or("");
      intent.source_row_id = last.rowid;
      intent.cursor_ts_raw = last.ts_raw;
      ZV_TRY(store.save_outgoing_intent(intent));
      ZV_TRY(deliver_outgoing_intent(bindings, nullptr, intent));
      offset += fitted->row_count;
      raw = last.ts_raw;
      rowid = last.rowid;
      if (++built == kUnmanagedBatchesPerFlush) return {};
    }
    if (static_cast<std::int64_t>(page.size()) < kTelemetryPageRows && snapshot) {
      return mark_snapshot_done(bindings, table);
    }
    snapshot = false;
  }
}

// ---- managed reader

Status flush_managed_telemetry(RuntimeBindings& bindings, sqlite::Database& jconn, sqlite::Database& conn,
                               std::string_view table, std::string_view ts_column_in) {
  auto& store = *bindings.state;
  if (ZV_TRY(store.is_paused(table))) return {};
  if (ZV_TRY(secondary::retry_pending_request(bindings, table))) return {};
  if (auto intent = ZV_TRY(store.outgoing_intent(table))) return deliver_outgoing_intent(bindings, &jconn, *intent);

  const auto meta = ZV_TRY(store.journal_meta(table));
  auto entries = ZV_TRY(
      sqlite_replication_engine::read_journal_batch(jconn, table, meta.last_published_commit_seq, kTelemetryPageRows));
  if (entries.empty()) return {};
  const wire::IdentityFields provenance = entry_provenance(entries.front());
  std::size_t run = 1;
  while (run < entries.size() && entry_provenance(entries[run]) == provenance) ++run;
  entries.resize(run);

  const auto strategy = ZV_TRY(issued_strategy(bindings, table, entries.front()));
  if (!strategy) return quarantine_journal_entries(bindings, jconn, table, entries);
  const std::string ts_column = !strategy->ts_column.empty() ? strategy->ts_column : std::string(trim(ts_column_in));
  const std::set<std::string> filter(strategy->include_columns.begin(), strategy->include_columns.end());
  const std::string epoch = ZV_TRY(journal_epoch_for_table(store, table));

  // A poison entry is kept and pruned once every entry before it was delivered.
  auto quarantine_entry = [&](const sqlite_replication_engine::JournalEntry& e, std::string_view reason) -> Status {
    ZV_TRY(store.quarantine_bytes(kPoisonWorkKind, table, quarantined_journal_entry_json(e), reason));
    ZV_TRY(sqlite_replication_engine::prune_journal(jconn, table, e.commit_seq));
    return {};
  };

  std::vector<wire::TelemetryRow> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    Json fields = ZV_TRY(parse_json_strict(e.row_json.value_or("{}")));
    if (!fields.is_object())
      return fail("telemetry journal row of commit " + std::to_string(e.commit_seq) + " is not an object");
    std::optional<std::string> poison;
    std::string ts;
    if (auto it = fields.find(ts_column); it == fields.end()) {
      poison = "telemetry row missing timestamp column " + quoted_text(ts_column);
    } else {
      auto n = normalize_timestamp(sqlite_json_value_to_string(*it));
      fields.erase(it);
      if (n)
        ts = std::move(*n);
      else
        poison = n.error().render();
    }
    if (poison) {
      if (i == 0) return quarantine_entry(e, *poison);
      entries.resize(i);
      break;
    }
    if (!filter.empty()) {
      for (auto f = fields.begin(); f != fields.end();) {
        if (filter.contains(f.key()))
          ++f;
        else
          f = fields.erase(f);
      }
    }
    wire::TelemetryRow r;
    r.ts = std::move(ts);
    r.row_id = epoch + ":" + std::to_string(e.commit_seq);
    r.fields = std::move(fields);
    rows.push_back(std::move(r));
  }

  const auto fp = ZV_TRY(fingerprint_table(conn, table, ts_column));
  bool include = false;
  if (static_cast<std::uint64_t>(entries.front().config_generation) == bindings.config.config_generation)
    include = ZV_TRY(announce_schema_if_needed(bindings, table, fp.fingerprint, fp.schema_hash));
  const std::optional<sqlite_replication_engine::SchemaFingerprint> carried =
      include ? std::optional(fp.fingerprint) : std::nullopt;

  const std::string& hash = entries.front().schema_hash;
  const std::int64_t seq = ZV_TRY(store.next_batch_seq(table));
  auto fitted = fit_telemetry_batch(table, hash, carried, seq, rows, bindings.max_payload_bytes, provenance);
  if (!fitted) {
    auto refusal = single_row_refusal(table, hash, carried, seq, rows.front(), bindings.max_payload_bytes, provenance);
    if (!refusal) return fail(std::move(fitted.error()));
    return quarantine_entry(entries.front(), *refusal);
  }
  const std::size_t n = fitted->row_count;
  state::OutgoingIntent intent;
  intent.source_table = std::string(table);
  intent.intent_kind = "telemetry";
  intent.topic = wire::topic_for(bindings.root_topic, wire::Topic::telemetry_batch);
  intent.payload = std::move(fitted->payload);
  intent.last_commit_seq = entries[n - 1].commit_seq;
  intent.journal_epoch = epoch;
  intent.schema_hash = hash;
  intent.next_batch_seq = seq + 1;
  intent.cursor_ts = rows[n - 1].ts;
  intent.cursor_row_id = rows[n - 1].row_id.value_or("");
  ZV_TRY(store.save_outgoing_intent(intent));
  return deliver_outgoing_intent(bindings, &jconn, intent);
}

// ---- managed set-up

Result<std::string> install_managed_telemetry_trigger(RuntimeBindings& bindings, sqlite::Database& db,
                                                      std::string_view table) {
  const auto& c = bindings.config;
  return sqlite_replication_engine::install_telemetry_trigger_with_provenance(
      db, table, c.source_alias, c.config_generation, c.config_policy_id, c.config_policy_revision);
}

Status activate_managed_telemetry(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                  std::string_view scope_key) {
  ZV_TRY(install_managed_telemetry_trigger(bindings, db, table));
  if (!bindings.config.snapshot_on_first_run && !ZV_TRY(bindings.state->has_capture_gap(scope_key))) {
    auto stmt =
        ZV_TRY(db.prepare("INSERT OR REPLACE INTO __zorvik_capture_state(table_name, snapshot_done) VALUES(?1, 1)"));
    ZV_TRY(stmt.bind(1, scope_key));
    return stmt.run();
  }
  return prepare_paged_snapshot(db, scope_key);
}

}  // namespace zorvik::sqlite_replication::flush
