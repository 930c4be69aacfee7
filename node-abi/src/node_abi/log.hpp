#pragma once
// data/execlogs.db: a database in which node plug-ins may keep per-invocation
// execution logs. The agent guarantees only that the file and its one table
// `log` (id, request_id, stage, log_text) exist; it never reads or writes rows.

#include <filesystem>

#include "common/error.hpp"

namespace node_abi::log {

// Creates the parent folders (mode 0777 less the umask), the database and its
// `log` table when missing; an existing table is left as it is. Idempotent, and
// safe while other processes have the file open (each call uses a short-lived
// connection that waits up to 5 s on a lock). The journal stays SQLite's
// default rollback journal. A failure's message is one line:
// "create <parent>: <reason>", "open <path>: <reason>", "failed to create <path>",
// "probe log table: <reason>" or "create log table: <reason>".
zorvik::Status ensure_execlogs_db(const std::filesystem::path& path);

}  // namespace node_abi::log
