#pragma once
// The cloud's controls of one source: checked against the active managed
// configuration, carried out (upload grants, written-back rows, pause and
// resume of a table) and acknowledged with a plain publish.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "secondary/uploads.hpp"
#include "source/context.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication {

// How the worker takes part in its controls.
struct ControlHooks {
  // Takes over an accepted upload grant, so that its PUT runs beside the
  // worker; the worker completes and acknowledges it once the PUT is done.
  // Unset: the grant is carried out whole on the caller's thread.
  std::function<Status(secondary::GrantedUpload, const wire::ControlMessage&)> start_upload;
  // Set when the control leaves rows for the next flush to send (a resumed
  // table's journal), which no commit may announce.
  bool* flush_due = nullptr;
};

// One control payload on the source's worker. Nothing is acknowledged
// unless every step succeeded; steps already done stay done.
Status handle_control(RuntimeBindings& bindings, std::string_view payload, const ControlHooks& hooks = {});

// The plain-published acknowledgement of a control carried out.
Status acknowledge_control(RuntimeBindings& bindings, const wire::ControlMessage& control);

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
