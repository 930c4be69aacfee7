#pragma once
// Schema migration of state.db: one committed transaction per version step.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik_agent::store {

inline constexpr std::int32_t kStateSchemaVersion = 34;

// One build of the agent kept the single-image update's records in a table of
// state.db, `ota_legacy_update`, and gave the file this version for it; the
// rest of such a file is the current layout. Agents of the current version
// must still open it (a slot rollback meets it), so it is brought back.
inline constexpr std::int32_t kLegacyUpdateTableVersion = 35;

// Brings the file to `target` (at most the current version), one immediate
// transaction per step; each step re-reads the version under the write lock,
// so two processes migrating the same file never apply a step twice.
zorvik::Status migrate_state_db(zorvik::sqlite::Database& db, std::int32_t target = kStateSchemaVersion);

// At the current version, re-creates (empty) every table and index of the
// current schema that the file lacks, in one immediate transaction; a file at
// another version, or with nothing missing, is left alone.
zorvik::Status repair_state_db(zorvik::sqlite::Database& db);

// A file at kLegacyUpdateTableVersion holding `ota_legacy_update`: in one
// immediate transaction each record its row holds replaces that record in
// `records_file` (store/legacy_update_file.hpp), the table is dropped and the file is set to
// the current version. Any other file is left alone. A crash before the
// commit leaves the table, and the next open merges the same records again.
zorvik::Status leave_legacy_update_table(zorvik::sqlite::Database& db, const std::filesystem::path& records_file);

// "ota/state.db user_version <v> is newer than supported 34"
zorvik::Error newer_than_supported(std::int32_t version);

// That error for a file of a newer version than this agent opens: newer than
// the current version, and not the file kLegacyUpdateTableVersion describes.
zorvik::Status refuse_newer(zorvik::sqlite::Database& db);

// The statements of the step that brings the file to `version` (1 to 34).
const std::vector<std::string_view>& migration_statements(std::int32_t version);

}  // namespace zorvik_agent::store
