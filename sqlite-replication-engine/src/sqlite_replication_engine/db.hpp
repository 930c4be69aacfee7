#pragma once
// Everything the replication does inside a source database (another
// application's SQLite file): its connections, the change journal, the
// capture triggers that fill it, and reading and pruning the journal. Every
// object added to the source is named "__zorvik_..."; the application's own
// tables are never changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "sqlite_replication_engine/schema.hpp"

namespace zorvik::sqlite_replication_engine {

// The capture triggers of a table: row insert, update and delete, and the
// telemetry insert.
inline constexpr std::array<std::string_view, 4> kCaptureTriggerSuffixes{"ai", "au", "ad", "ati"};

// The unquoted name of `table`'s capture trigger `suffix`.
std::string capture_trigger_name(std::string_view table, std::string_view suffix);

// One journal row as read back.
struct JournalEntry {
  std::int64_t commit_seq = 0;
  std::string op;  // "insert", "update" or "delete"
  std::string pk_json;
  std::optional<std::string> row_json;  // absent for deletes
  std::string schema_hash;
  std::string source_alias;
  std::int64_t config_generation = 0;
  std::string config_policy_id;
  std::int64_t config_policy_revision = 0;

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Read-write, creating the file when missing; then configure_rw.
Result<sqlite::Database> open_source_rw(const std::filesystem::path& path);
// Read-write to a file that exists; then configure_rw.
Result<sqlite::Database> open_source_rw_existing(const std::filesystem::path& path);
// Read-only, with the 5 s busy timeout.
Result<sqlite::Database> open_source_ro(const std::filesystem::path& path);
// 5 s busy timeout, WAL (which stays with the file), synchronous NORMAL.
Status configure_rw(sqlite::Database& db);

// Creates the sequence table, the journal and its index when missing, and
// adds the provenance columns to a journal made before they existed.
Status ensure_journal_schema(sqlite::Database& db);

// Installs (or replaces, as one unit) the insert, update and delete capture
// triggers of `table` with the given provenance baked in; returns the
// table's schema hash. A table without an explicit primary key is refused.
Result<std::string> install_row_triggers_with_provenance(sqlite::Database& db, std::string_view table,
                                                         std::string_view source_alias, std::uint64_t config_generation,
                                                         std::string_view config_policy_id,
                                                         std::uint64_t config_policy_revision);
// The same with empty provenance.
Result<std::string> install_row_triggers(sqlite::Database& db, std::string_view table);
// Installs (or replaces) the telemetry trigger: every inserted row, "{}" as its key.
Result<std::string> install_telemetry_trigger_with_provenance(sqlite::Database& db, std::string_view table,
                                                              std::string_view source_alias,
                                                              std::uint64_t config_generation,
                                                              std::string_view config_policy_id,
                                                              std::uint64_t config_policy_revision);
// Drops the row and telemetry triggers of `table`; its journal rows stay.
Status remove_row_triggers(sqlite::Database& db, std::string_view table);

// Up to `limit` journal rows of `table` newer than `after`, oldest first.
Result<std::vector<JournalEntry>> read_journal_batch(sqlite::Database& db, std::string_view table, std::int64_t after,
                                                     std::int64_t limit);
// Deletes the journal rows of `table` up to and including `up_to`; returns how many.
Result<std::int64_t> prune_journal(sqlite::Database& db, std::string_view table, std::int64_t up_to);

// The SQL expression that makes the JSON object of a row's columns (only the
// primary-key columns with `primary_key_only`), in table order, under the
// row prefix "NEW" or "OLD". A BLOB value becomes {"$blob":"<lower-case hex>"}.
std::string build_json_object_expr(std::string_view prefix, const std::vector<TableColumn>& columns,
                                   bool primary_key_only);

}  // namespace zorvik::sqlite_replication_engine
