#pragma once
// What the managed operations need besides the drain: the per-table details
// reported to the runtime, which sources a new configuration drops, and the
// removal of capture that no configuration reads any more, both live and at
// agent start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "managed_config/config_detail.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "state/state_store.hpp"

namespace zorvik_core {
struct Profile;
}

namespace zorvik::sqlite_replication {

inline constexpr std::string_view kTsColumnRequiredCode = "sqlite_replication.ts_column_required";
// A selected table that capture leaves out (a virtual table, one without an
// explicit primary key); the detail's error says why.
inline constexpr std::string_view kTableNotCapturableCode = "sqlite_replication.table_not_capturable";

struct CaptureErrorClass {
  std::string table;  // empty when not recognised
  std::string code;

  bool operator==(const CaptureErrorClass&) const = default;
};

// `telemetry table "<T>" requires ts_column` anywhere in `text` gives the
// table and kTsColumnRequiredCode; anything else gives nothing.
CaptureErrorClass classify_capture_error(std::string_view text);

// The candidate's source for the running source at `running_path`: its main
// source or the first extra source on the same file; none when it drops it.
const SqliteReplicationConfig* candidate_source_for_runtime(const SqliteReplicationConfig& candidate,
                                                            std::string_view running_path);

// The sources of `running` (main first, then its extra sources) whose file
// `next` does not name, each as a whole configuration of its own.
std::vector<SqliteReplicationConfig> sources_dropped(const SqliteReplicationConfig& running,
                                                     const SqliteReplicationConfig& next);

// Capture gaps under `config`'s scope keys, then in one source transaction
// the tables' triggers and capture state removed, then the keys' snapshot
// flags.
Status remove_capture_for_tables(sqlite::Database& rw, state::StateStore& store, const SqliteReplicationConfig& config,
                                 const std::vector<std::string>& tables);

// Every table's capture removed from a source that left the configuration;
// nothing to do without a source path or file.
Status reconcile_orphaned_source(const SqliteReplicationConfig& config);

// After a dropped source's capture is gone: its queued work and the journal
// rows nobody will read into its quarantine with kLegacyIncompatible.
Status quarantine_dropped_source_work(const SqliteReplicationConfig& config);

// Removes the capture that `previous` left in every source `current` (none:
// no sources) no longer has. Nothing to do without a previous profile.
Status reconcile_orphaned_capture(const zorvik_core::Profile* previous,
                                  const zorvik_core::managed_config::ConfigProvenance& previous_provenance,
                                  const zorvik_core::Profile* current,
                                  const zorvik_core::managed_config::ConfigProvenance& current_provenance,
                                  const std::filesystem::path& data_dir);

// The details of one running source, selected tables in name order.
Result<std::vector<zorvik_core::managed_config::ConfigDetail>> current_config_details(RuntimeBindings& bindings);

}  // namespace zorvik::sqlite_replication
