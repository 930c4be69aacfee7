#pragma once
// Keeping a source's capture in line with the configuration: the journal and
// the source's identity first, then each user table by its strategy (row
// triggers, telemetry, or none), the initial snapshot seeded one page per
// pass; and the flush pass that sends what the capture collected.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/context.hpp"

namespace zorvik::sqlite_replication {

// Counts flush passes over every source of the process; each pass starts its
// table walk at this count modulo the number of tables.
extern std::atomic<std::uint64_t> FLUSH_PASS;

inline constexpr std::string_view kTableRevoked = "table revoked by managed configuration";
inline constexpr std::string_view kTableLeftRowCapture = "table no longer captured as rows";
inline constexpr std::string_view kTableGone = "table no longer exists in the source";

// Runs `body` inside "BEGIN IMMEDIATE" … "COMMIT"; any failure rolls back
// (an error of the rollback itself is dropped) and is returned.
Status in_source_transaction(sqlite::Database& rw, const std::function<Status()>& body);

// Ownership of the state store, the journal, the source's identity (a new
// incarnation resets the store), then a reconcile pass that may seed.
Status bootstrap_tables(RuntimeBindings& bindings);

// Every user table in name order by its strategy; the first error stops the
// walk. With `seeding_allowed` the first table that needs a snapshot page
// gets one page, and no other table in this pass. Schema fingerprints of row
// tables are read through `ro`; every write goes through `rw`.
Status reconcile_tables(RuntimeBindings& bindings, sqlite::Database& rw, sqlite::Database& ro, bool seeding_allowed);

// The bootstrap, a schema observation for each row table, then a flush pass.
// `bootstrap_failed` tells whether the failure was the bootstrap's own.
Status bootstrap_announce(RuntimeBindings& bindings, bool* bootstrap_failed = nullptr);

// A reconcile without seeding, then each table's flush by its strategy,
// starting at another table each pass. Every table is flushed; the first
// error ("flush <table>: …") is returned. With `backlog`, it tells whether
// some row table held more journal rows than one batch takes, so that
// another pass is due at once.
Status flush_all_tables(RuntimeBindings& bindings, bool* backlog = nullptr);

// An index led by `column` on `table`, unless a non-partial one exists.
// Never fails: a failure is logged, as the telemetry reads then scan.
void ensure_ts_index(sqlite::Database& rw, std::string_view table, std::string_view column);

// `tables` turned left by `pass` modulo their number.
std::vector<std::string> rotate_tables(std::vector<std::string> tables, std::uint64_t pass);

}  // namespace zorvik::sqlite_replication
