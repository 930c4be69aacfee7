#pragma once
// Telemetry capture: append-only tables become telemetry batches. Unmanaged
// tables are read directly in (timestamp, rowid) order from a durable
// position; managed tables through the journal their insert trigger fills.
// Positions move only when a batch's intent is completed. A row whose
// timestamp cannot be read, or that alone exceeds the payload limit, is
// quarantined after the rows before it were delivered, and reading goes on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "source/context.hpp"

namespace zorvik::sqlite_replication::flush {

inline constexpr std::int64_t kTelemetryPageRows = 4096;
inline constexpr int kUnmanagedBatchesPerFlush = 8;
inline constexpr std::string_view kDefaultTsColumn = "ts";

struct TelemetrySourceRow {
  std::string ts;      // normalised; empty when ts_error is set
  std::string ts_raw;  // the column's value as text
  std::int64_t rowid = 0;
  Json fields = Json::object();
  // Why the timestamp could not be normalised: the row cannot be sent.
  std::optional<std::string> ts_error;
};

Status flush_telemetry(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                       std::string_view ts_column, const std::vector<std::string>& include_columns);

Status flush_managed_telemetry(RuntimeBindings& bindings, sqlite::Database& jconn, sqlite::Database& conn,
                               std::string_view table, std::string_view ts_column);

Result<bool> has_telemetry_rows_after_cursor(sqlite::Database& conn, std::string_view table, std::string_view ts_column,
                                             std::string_view raw, std::int64_t rowid);

Status fast_forward_telemetry_cursor(RuntimeBindings& bindings, sqlite::Database& conn, std::string_view table,
                                     std::string_view ts_column);

// One page (at most 4096 rows) in (ts, rowid) order after (raw, rowid)
// unless `snapshot`, up to `ceiling` when given. A row whose timestamp does
// not normalise comes back with `ts_error` set rather than failing the page.
Result<std::vector<TelemetrySourceRow>> read_telemetry_rows(sqlite::Database& conn, std::string_view table,
                                                            std::string_view ts_column, bool snapshot,
                                                            std::string_view raw, std::int64_t rowid,
                                                            const std::vector<std::string>& include_columns,
                                                            std::optional<std::int64_t> ceiling);

Result<std::string> install_managed_telemetry_trigger(RuntimeBindings& bindings, sqlite::Database& db,
                                                      std::string_view table);

// Inside the caller's transaction: the trigger, then either the existing
// rows marked as never to be captured or a paged snapshot prepared.
Status activate_managed_telemetry(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                  std::string_view scope_key);

}  // namespace zorvik::sqlite_replication::flush
