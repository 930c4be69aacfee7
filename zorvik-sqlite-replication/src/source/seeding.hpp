#pragma once
// Copying a table's existing rows into the source journal page by page, so
// they travel with the live changes, and the journal epoch that names one
// continuous numbering of a table's journal.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "state/state_store.hpp"
#include "values/values.hpp"

namespace zorvik::sqlite_replication {

inline constexpr int kSnapshotPageRows = 256;

// One key value of the paging cursor: {"type":"null"}, {"type":"integer",
// "value":n}, {"type":"real","value":x}, {"type":"text","value":"…"} or
// {"type":"blob","value":"<lower-case hex>"}.
Json cursor_value_to_json(const SqlValue& value);
Result<SqlValue> cursor_value_from_json(const Json& value);

// Appends column `i` of the statement's current row as `sqlite_value_to_json`
// and the JSON library's compact dump write it, straight from SQLite's value.
Status append_column_as_json(std::string& out, const sqlite::Database& db, const sqlite::Statement& stmt, int i);

// Writes the next page of at most 256 rows of `table` into the journal as
// "insert" entries, with the cursor past them, in one transaction: false
// when a page was written, true once a call finds no further rows and marks
// the snapshot done. The table's capture state row must exist. Any failure
// rolls the page back and leaves the cursor where it was.
Result<bool> seed_journal_from_table_paged(sqlite::Database& db, std::string_view table, std::string_view schema_hash,
                                           const SqliteReplicationConfig& config);

// The table's epoch, made on first use.
Result<std::string> journal_epoch_for_table(state::StateStore& store, std::string_view table);
// A new epoch, keeping the publish position and schema hash.
Result<std::string> rotate_journal_epoch(state::StateStore& store, std::string_view table);

// The position to read the journal after: `published` itself, unless every
// remaining entry lies at or below it; then the numbering cannot be trusted
// and a new epoch starts at 0, with the schema sent again.
Result<std::int64_t> reconcile_publish_cursor(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                              std::int64_t published);

}  // namespace zorvik::sqlite_replication
