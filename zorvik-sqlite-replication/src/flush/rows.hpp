#pragma once
// Row batches: the journal rows of one row-captured table after its publish
// position become one batch, saved as the table's outgoing intent and then
// delivered; one batch in flight per table, never mixing configurations. A
// batch too large for one message is uploaded as an object instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "state/state_store.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication::flush {

inline constexpr std::int64_t kRowBatchLimit = 4096;
inline constexpr std::string_view kConfigUpdatedEvent = "ocpp.config.updated";

// The provenance the source's triggers write under the active
// configuration: its identity when managed, empty otherwise.
wire::IdentityFields trigger_provenance(const SqliteReplicationConfig& config);
wire::IdentityFields entry_provenance(const sqlite_replication_engine::JournalEntry& entry);

// One batch of the table: paused tables, pending uploads and saved intents
// come first (see the .cpp); `rw` writes the journal, `ro` reads the table.
Status flush_rows(RuntimeBindings& bindings, sqlite::Database& rw, sqlite::Database& ro, std::string_view table);

// The selection in force when `entry` was journalled: the one remembered for
// its identity, else the active one when the entry is of the active
// configuration; none when unknown.
Result<std::optional<TableStrategy>> issued_strategy(RuntimeBindings& bindings, std::string_view table,
                                                     const sqlite_replication_engine::JournalEntry& entry);

// `row` keeps only the selected columns (all when none are named); `pk` stays whole.
// An entry whose key or row does not read as a JSON object fails the call;
// with `readable`, the operations before it are returned and its index set.
Result<std::vector<wire::RowOp>> build_row_ops(const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                               const std::vector<std::string>& selected,
                                               std::size_t* readable = nullptr);

// Keys in byte order as key=<compact JSON>, joined with "|".
Result<std::string> canonical_pk_signature(const Json& pk);

// Sets `lkcv` of every operation with a non-empty key whose version is stored.
Status load_cloud_versions(state::StateStore& store, std::string_view table, std::vector<wire::RowOp>& ops);

}  // namespace zorvik::sqlite_replication::flush
