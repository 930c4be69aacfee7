#pragma once
// What a source holds and how a table's capture is recorded: the user
// tables, a table's fingerprint and journal figures, the key a table's
// capture progress is kept under, and the source-side capture state table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/schema.hpp"

namespace zorvik::sqlite_replication {

// Unmanaged: the table name. Managed: alias, generation, policy id and
// revision, then the table, each followed by U+0001 but the last, so that a
// new managed configuration seeds its own snapshot.
std::string capture_scope_key(const SqliteReplicationConfig& config, std::string_view table);

// Managed only: keeps the table's selection in force under the active
// identity, so batches know which selection wrote their journal rows.
Status remember_capture_selection(RuntimeBindings& bindings, std::string_view table);

// Creates __zorvik_capture_state, and adds its cursor column to one made
// before the cursor existed.
Status ensure_capture_state_schema(sqlite::Database& db);
// Registers a pending snapshot under `scope_key`; an existing row stays.
Status prepare_paged_snapshot(sqlite::Database& db, std::string_view scope_key);
// The snapshot_done flag of `scope_key`; none when the key has no row.
Result<std::optional<bool>> capture_state_snapshot_done(sqlite::Database& db, std::string_view scope_key);
// Marks the snapshot complete without seeding; a replaced row loses its cursor.
Status mark_capture_state_done(sqlite::Database& db, std::string_view scope_key);
Status forget_capture_state(sqlite::Database& db, std::string_view scope_key);

// Row capture of `table` with the active identity as provenance when
// managed; the table's schema hash.
Result<std::string> install_rows_for_runtime(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table);

// The source's tables in name order, without SQLite's own ("sqlite_…") and
// the replication's ("__zorvik_…").
Result<std::vector<std::string>> list_user_tables(sqlite::Database& db);
Result<bool> table_exists(sqlite::Database& db, std::string_view name);

struct TableFingerprint {
  sqlite_replication_engine::SchemaFingerprint fingerprint;
  std::string schema_hash;
};
// `timestamp_column` is "" for row capture.
Result<TableFingerprint> fingerprint_table(sqlite::Database& db, std::string_view table,
                                           std::string_view timestamp_column);

struct JournalStats {
  std::int64_t row_count = 0;
  std::int64_t max_commit_seq = 0;  // 0 without rows
};
Result<JournalStats> journal_stats(sqlite::Database& db, std::string_view table);

}  // namespace zorvik::sqlite_replication
