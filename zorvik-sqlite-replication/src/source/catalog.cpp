#include "source/catalog.hpp"

#include <fmt/format.h>

#include "sqlite_replication_engine/db.hpp"

namespace zorvik::sqlite_replication {

std::string capture_scope_key(const SqliteReplicationConfig& config, std::string_view table) {
  if (!config.managed) return std::string(table);
  return fmt::format("{}\x01{}\x01{}\x01{}\x01{}", config.source_alias, config.config_generation,
                     config.config_policy_id, config.config_policy_revision, table);
}

Status remember_capture_selection(RuntimeBindings& bindings, std::string_view table) {
  const auto& c = bindings.config;
  if (!c.managed) return {};
  state::SelectionKey key{c.source_alias, static_cast<std::int64_t>(c.config_generation), c.config_policy_id,
                          static_cast<std::int64_t>(c.config_policy_revision), table};
  return bindings.state->save_capture_selection(key, table_strategy_json(c.strategy_for(table)));
}

Status ensure_capture_state_schema(sqlite::Database& db) {
  ZV_TRY(db.exec(
      "CREATE TABLE IF NOT EXISTS __zorvik_capture_state (table_name TEXT PRIMARY KEY, snapshot_done INTEGER NOT "
      "NULL DEFAULT 0,snapshot_cursor TEXT NOT NULL DEFAULT '')"));
  // Fails with "duplicate column" where the column exists already.
  (void)db.exec("ALTER TABLE __zorvik_capture_state ADD COLUMN snapshot_cursor TEXT NOT NULL DEFAULT ''");
  return {};
}

Status prepare_paged_snapshot(sqlite::Database& db, std::string_view scope_key) {
  auto stmt = ZV_TRY(db.prepare(
      "INSERT OR IGNORE INTO __zorvik_capture_state(table_name, snapshot_done, snapshot_cursor) VALUES(?1, 0, '')"));
  ZV_TRY(stmt.bind(1, scope_key));
  return stmt.run();
}

Result<std::optional<bool>> capture_state_snapshot_done(sqlite::Database& db, std::string_view scope_key) {
  auto stmt = ZV_TRY(db.prepare("SELECT snapshot_done FROM __zorvik_capture_state WHERE table_name = ?1"));
  ZV_TRY(stmt.bind(1, scope_key));
  if (!ZV_TRY(stmt.step())) return std::optional<bool>();
  return std::optional<bool>(ZV_TRY(stmt.column<std::int64_t>(0)) != 0);
}

Status mark_capture_state_done(sqlite::Database& db, std::string_view scope_key) {
  auto stmt =
      ZV_TRY(db.prepare("INSERT OR REPLACE INTO __zorvik_capture_state(table_name, snapshot_done) VALUES(?1, 1)"));
  ZV_TRY(stmt.bind(1, scope_key));
  return stmt.run();
}

Status forget_capture_state(sqlite::Database& db, std::string_view scope_key) {
  auto stmt = ZV_TRY(db.prepare("DELETE FROM __zorvik_capture_state WHERE table_name = ?1"));
  ZV_TRY(stmt.bind(1, scope_key));
  return stmt.run();
}

Result<std::string> install_rows_for_runtime(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table) {
  const auto& c = bindings.config;
  if (c.managed) {
    return sqlite_replication_engine::install_row_triggers_with_provenance(
        db, table, c.source_alias, c.config_generation, c.config_policy_id, c.config_policy_revision);
  }
  return sqlite_replication_engine::install_row_triggers(db, table);
}

Result<std::vector<std::string>> list_user_tables(sqlite::Database& db) {
  // The underscores are escaped: unescaped they match any character and
  // would leave out tables such as "sqlitex" or "mezorvik_x".
  auto stmt =
      ZV_TRY(db.prepare("SELECT name\n"
                        "FROM sqlite_schema\n"
                        "WHERE type = 'table'\n"
                        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'\n"
                        "AND name NOT LIKE '\\_\\_zorvik\\_%' ESCAPE '\\'\n"
                        "ORDER BY name ASC"));
  std::vector<std::string> out;
  while (ZV_TRY(stmt.step())) out.push_back(ZV_TRY(stmt.column<std::string>(0)));
  return out;
}

Result<bool> table_exists(sqlite::Database& db, std::string_view name) {
  auto stmt = ZV_TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)"));
  ZV_TRY(stmt.bind(1, name));
  ZV_TRY(stmt.step());
  return ZV_TRY(stmt.column<std::int64_t>(0)) != 0;
}

Result<TableFingerprint> fingerprint_table(sqlite::Database& db, std::string_view table,
                                           std::string_view timestamp_column) {
  auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(db, table));
  TableFingerprint out;
  out.fingerprint = sqlite_replication_engine::SchemaFingerprint::from_table(table, timestamp_column, columns);
  out.schema_hash = sqlite_replication_engine::compute_schema_hash(out.fingerprint);
  return out;
}

Result<JournalStats> journal_stats(sqlite::Database& db, std::string_view table) {
  auto stmt =
      ZV_TRY(db.prepare("SELECT COUNT(*), COALESCE(MAX(commit_seq), 0) FROM __zorvik_journal WHERE table_name = ?1"));
  ZV_TRY(stmt.bind(1, table));
  ZV_TRY(stmt.step());
  return JournalStats{ZV_TRY(stmt.column<std::int64_t>(0)), ZV_TRY(stmt.column<std::int64_t>(1))};
}

}  // namespace zorvik::sqlite_replication
