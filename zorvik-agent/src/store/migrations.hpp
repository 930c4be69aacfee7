#pragma once
// Schema migration of state.db: one committed transaction per version step.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik_agent::store {

inline constexpr std::int32_t kStateSchemaVersion = 35;

// Brings the file to `target` (at most the current version), one immediate
// transaction per step; each step re-reads the version under the write lock,
// so two processes migrating the same file never apply a step twice.
zorvik::Status migrate_state_db(zorvik::sqlite::Database& db, std::int32_t target = kStateSchemaVersion);

// At the current version, re-creates (empty) every table and index of the
// current schema that the file lacks, in one immediate transaction; a file at
// another version, or with nothing missing, is left alone.
zorvik::Status repair_state_db(zorvik::sqlite::Database& db);

// "ota/state.db user_version <v> is newer than supported 35"
zorvik::Error newer_than_supported(std::int32_t version);

// The statements of the step that brings the file to `version` (1 to 35).
const std::vector<std::string_view>& migration_statements(std::int32_t version);

}  // namespace zorvik_agent::store
