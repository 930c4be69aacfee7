#pragma once
// The cloud's controls of one source: checked against the active managed
// configuration, carried out (upload grants, written-back rows, pause and
// resume of a table) and acknowledged with a plain publish.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "lib/context.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication {

// One control payload on the source's worker. Nothing is acknowledged
// unless every step succeeded; steps already done stay done.
Status handle_control(RuntimeBindings& bindings, std::string_view payload);

// The cloud's rows upserted into `table` through `conn` in one transaction,
// proved again to be the recorded source before it commits, then their
// cloud versions stored. Only a user table captured as rows is written.
// The upsert of one written-back row: `columns` in the order bound, `key`
// the primary-key columns in key order (the conflict target).
std::string state_write_statement(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::string>& key);

Status apply_state_write(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                         const std::vector<wire::ControlStateWriteRow>& rows);

}  // namespace zorvik::sqlite_replication
