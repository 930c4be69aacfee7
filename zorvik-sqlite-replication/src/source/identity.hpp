#pragma once
// Proof that a source database is the one whose state the store holds: the
// instance id stamped into the database, the file identity of its path, and
// SQLite's word on whether an open handle still refers to that path.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/context.hpp"

namespace zorvik::sqlite_replication {

// The id in `__zorvik_db_instance`, none when the table or its row is missing.
Result<std::optional<std::string>> read_db_instance_id(sqlite::Database& db);
// True when the open main file was unlinked or renamed since it was opened.
Result<bool> sqlite_connection_has_moved(sqlite::Database& db);

// A writing connection to the source: a managed source must exist already,
// an unmanaged one is created when missing.
Result<sqlite::Database> open_runtime_source_rw(const RuntimeBindings& bindings);

// The first step of a bootstrap, on a writing connection: stamps the instance
// id when missing and, when the database or its file is not the recorded
// one, resets the state store and records the new identities. Returns a
// reading connection that passed the pair check.
Result<sqlite::Database> capture_source_identity(RuntimeBindings& bindings, sqlite::Database& rw);

// Before a write to, or a publish from, the source through `db`.
Status validate_runtime_source(RuntimeBindings& bindings, sqlite::Database& db);
// Both connections pass the check above and see the same database.
Status validate_runtime_source_pair(RuntimeBindings& bindings, sqlite::Database& a, sqlite::Database& b);

// Binds the source's state store to its alias ("default" when empty) and
// configured path.
Status bind_runtime_source_owner(RuntimeBindings& bindings);

}  // namespace zorvik::sqlite_replication
