#pragma once
// Journal rows that can no longer be published under the selection now in
// force are kept in the state store's quarantine, each as a self-contained
// object, before they leave the source's journal.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/db.hpp"

namespace zorvik::sqlite_replication {

inline constexpr std::string_view kJournalSelectionUnavailable =
    "managed journal selection is unavailable after configuration change";
inline constexpr std::string_view kJournalEntryUnreadable = "journal row does not read as a JSON object";

// Compact JSON, keys in sorted order: commit_seq, config_generation,
// config_policy_id, config_policy_revision, op, pk_json, row_json (null for a
// delete), schema_hash, source_alias.
std::string quarantined_journal_entry_json(const sqlite_replication_engine::JournalEntry& entry);

// Each entry, in order, into the quarantine (work kind "journal"), then the
// table's journal deleted up to the last entry. The first error is returned;
// entries quarantined before it stay quarantined and the journal is left
// whole, so nothing is lost (an entry may be quarantined twice).
Status quarantine_journal_entries(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                  const std::vector<sqlite_replication_engine::JournalEntry>& entries);
// The same into `store` with `reason`.
Status quarantine_journal_entries(state::StateStore& store, sqlite::Database& db, std::string_view table,
                                  const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                  std::string_view reason);
// The entries as quarantined objects into `store` with `reason`, in one
// transaction; the journal is left as it is.
Status quarantine_journal_copies(state::StateStore& store, std::string_view table,
                                 const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                 std::string_view reason);

}  // namespace zorvik::sqlite_replication
