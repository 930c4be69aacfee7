#include "module/control.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "flush/rows.hpp"
#include "secondary/uploads.hpp"
#include "source/catalog.hpp"
#include "source/delivery.hpp"
#include "source/identity.hpp"
#include "source/schema_announce.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "transport/transport.hpp"
#include "values/names.hpp"
#include "values/values.hpp"

namespace zorvik::sqlite_replication {

using sqlite::join_quoted_idents;
using sqlite::quote_ident;

namespace {

using sqlite_replication_engine::TableColumn;

// Write-back reaches only what the capture itself reads: a user table, named
// exactly as the source lists it, captured as rows. Never the replication's
// own tables nor SQLite's, whatever their letter case.
Status check_write_back_table(RuntimeBindings& b, sqlite::Database& conn, std::string_view table) {
  const auto tables = ZV_TRY(list_user_tables(conn));
  const bool listed = std::find(tables.begin(), tables.end(), table) != tables.end();
  if (!listed || b.config.strategy_for(table).strategy != "rows")
    return fail(fmt::format("state_write refused: table {} is not captured as rows", quoted_text(table)));
  return {};
}

Status check_managed_identity(RuntimeBindings& b, const wire::ControlMessage& m) {
  const auto& c = b.config;
  const bool same = m.source_alias == c.source_alias && m.config_generation == c.config_generation &&
                    m.config_policy_id == c.config_policy_id && m.config_policy_revision == c.config_policy_revision;
  if (m.control_kind != "url_grant" && !same)
    return fail("control configuration identity does not match active source");
  if (m.source_table.empty() || c.strategy_for(m.source_table).strategy == "ignore")
    return fail("control targets an inactive managed table");
  return {};
}

Status resume_lineage(RuntimeBindings& b, std::string_view table) {
  auto& store = *b.state;
  if (!ZV_TRY(store.has_retention_gap(table))) {
    ZV_TRY(store.clear_paused(table));
    return drain_buffer(b, table);
  }
  // The buffer overflowed while paused: the cloud gets the whole table again.
  ZV_TRY(store.clear_buffer(table));
  const std::string key = capture_scope_key(b.config, table);
  ZV_TRY(store.delete_initial_snapshot_done(key));
  ZV_TRY(store.delete_telemetry_snapshot_done(key));
  ZV_TRY(store.clear_retention_gap(table));
  ZV_TRY(store.clear_paused(table));
  return secondary::start_bootstrap_snapshot(b, table);
}

Status state_write(RuntimeBindings& b, const wire::ControlMessage& m) {
  auto conn = ZV_TRY(open_runtime_source_rw(b));
  ZV_TRY(validate_runtime_source(b, conn));
  return apply_state_write(b, conn, m.source_table, m.rows);
}

}  // namespace

Status handle_control(RuntimeBindings& bindings, std::string_view payload, const ControlHooks& hooks) {
  ZV_TRY(bindings.state->ensure_owned());
  const wire::ControlMessage m = ZV_TRY(wire::decode_control_message(payload));
  if (bindings.config.managed) ZV_TRY(check_managed_identity(bindings, m));

  if (m.control_kind == "url_grant") {
    if (hooks.start_upload) return hooks.start_upload(ZV_TRY(secondary::accept_url_grant(bindings, m)), m);
    ZV_TRY(secondary::handle_url_grant(bindings, m));
  } else if (m.control_kind == "state_write") {
    ZV_TRY(state_write(bindings, m));
  } else if (m.control_kind == "pause_lineage") {
    ZV_TRY(bindings.state->set_paused(m.source_table, m.server_watermark.value_or(0)));
  } else if (m.control_kind == "resume_lineage") {
    // Whatever it did, rows journalled while paused wait for a flush.
    if (hooks.flush_due) *hooks.flush_due = true;
    ZV_TRY(resume_lineage(bindings, m.source_table));
  }
  return acknowledge_control(bindings, m);
}

Status acknowledge_control(RuntimeBindings& bindings, const wire::ControlMessage& control) {
  wire::IngestAck ack;
  ack.control_id = control.control_id;
  ack.identity = control.identity();
  const std::string body = ZV_TRY(wire::encode_ingest_ack(ack));
  return bindings.transport->publish(wire::topic_for(bindings.root_topic, wire::Topic::ingest_ack), body);
}

std::string state_write_statement(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::string>& key) {
  std::vector<std::string> placeholders(columns.size(), "?");
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({})", quote_ident(table),
                                join_quoted_idents(columns), fmt::join(placeholders, ", "), join_quoted_idents(key));
  std::vector<std::string> sets;
  for (const auto& c : columns) {
    if (std::find(key.begin(), key.end(), c) == key.end())
      sets.push_back(fmt::format("{0} = excluded.{0}", quote_ident(c)));
  }
  if (sets.empty()) return sql + " DO NOTHING";
  return fmt::format("{} DO UPDATE SET {}", sql, fmt::join(sets, ", "));
}

Status apply_state_write(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                         const std::vector<wire::ControlStateWriteRow>& rows) {
  ZV_TRY(check_write_back_table(bindings, conn, table));
  if (rows.empty()) return {};

  const auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(conn, table));
  std::vector<const TableColumn*> key_columns;
  std::set<std::string, std::less<>> names;
  for (const auto& c : columns) {
    names.insert(c.name);
    if (c.pk >= 1) key_columns.push_back(&c);
  }
  std::stable_sort(key_columns.begin(), key_columns.end(),
                   [](const TableColumn* a, const TableColumn* b) { return a->pk < b->pk; });
  if (key_columns.empty()) return fail(fmt::format("table {} has no primary key", quoted_text(table)));
  std::vector<std::string> key;
  for (const TableColumn* c : key_columns) key.push_back(c->name);

  // Dropped unless committed: any failure below rolls back every row.
  auto tx = ZV_TRY(sqlite::Transaction::begin(conn, sqlite::TxKind::deferred));
  for (const auto& row : rows) {
    Json values = row.values.is_object() ? row.values : Json::object();
    for (const auto& k : key) {
      auto it = row.pk.find(k);
      if (it == row.pk.end()) return fail("state_write row missing pk column " + k);
      values[k] = *it;
    }
    std::vector<std::string> written;
    for (const auto& [name, _] : values.items()) {
      if (!names.contains(name)) return fail(fmt::format("unknown state_write column {}", quoted_text(name)));
      written.push_back(name);
    }
    std::sort(written.begin(), written.end());
    auto stmt = ZV_TRY(conn.prepare(state_write_statement(table, written, key)));
    for (std::size_t i = 0; i < written.size(); ++i)
      ZV_TRY(bind_sql_value(stmt, static_cast<int>(i) + 1, ZV_TRY(json_to_sql_value(values[written[i]]))));
    ZV_TRY(stmt.run());
  }
  ZV_TRY(validate_runtime_source(bindings, conn));
  ZV_TRY(tx.commit());

  const std::string at = rfc3339_now();
  for (const auto& row : rows) {
    const std::string signature = ZV_TRY(flush::canonical_pk_signature(row.pk));
    ZV_TRY(bindings.state->set_cloud_version(table, signature, row.cloud_version, at));
  }
  return {};
}

}  // namespace zorvik::sqlite_replication
