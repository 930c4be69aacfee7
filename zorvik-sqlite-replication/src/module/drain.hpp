#pragma once
// Making a running source ready for a managed candidate: its capture is
// frozen so that no new work arrives, the work the candidate could not
// carry is quarantined, and the rest is delivered under the running
// configuration before the candidate takes over. Resuming undoes the freeze
// when the cutover does not happen.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/config.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "state/state_store.hpp"

namespace zorvik::sqlite_replication {

inline constexpr std::string_view kLegacyIncompatible =
    "legacy work is incompatible with the managed candidate selection";
inline constexpr std::int64_t kDrainJournalPage = 256;

// How long a drain keeps delivering before it gives the source up as not
// ready: a table the cloud has paused would otherwise hold it for ever.
struct DrainLimits {
  int passes = 10;
  std::chrono::nanoseconds time = std::chrono::seconds(60);
};

enum class DrainOutcome {
  ready,      // frozen, and nothing of the running capture waits
  not_ready,  // an upload waits for its URL grant, or work is still pending at the limit
};

// True when `include` is empty, or every key is included or part of the
// primary key.
bool projected_keys_are_compatible(const std::vector<std::string>& keys, const std::vector<std::string>& include,
                                   const std::set<std::string>& primary_key);

// A stored batch (buffered or an outgoing intent) that the candidate's
// strategy for its table can carry; none: the table leaves the selection.
bool serialized_work_is_compatible(std::string_view payload, const TableStrategy* candidate,
                                   const std::set<std::string>& primary_key);

// An upload whose recorded selection fits the candidate's.
bool pending_upload_is_compatible(const state::PendingUpload& upload, const TableStrategy* candidate);

// Journal rows that the candidate can still publish as rows: deletes, and
// rows whose columns the candidate selects.
bool journal_batch_is_compatible(const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                 const TableStrategy* candidate, const std::set<std::string>& primary_key);

// Every captured table flushed under the running configuration, without the
// reconcile of a normal pass, so that no capture is set up again. The first
// error is returned.
Status flush_selected_without_reconcile(RuntimeBindings& bindings, sqlite::Database& rw);

// Freezes the source (row triggers dropped, telemetry bounded at its last
// row id), quarantines what `candidate` cannot carry, then delivers the
// rest until nothing waits or `limits` run out. `candidate` is the
// candidate's configuration of this source, or null when it drops it. The
// caller has set the freeze flag.
Result<DrainOutcome> freeze_and_drain_legacy_for_candidate(RuntimeBindings& bindings,
                                                           const SqliteReplicationConfig* candidate,
                                                           DrainLimits limits = {});

// For each source in order: the freeze flag and telemetry bounds cleared and
// capture set up again; a set-up error is left to the worker's next turn.
void resume_legacy_capture(const std::vector<std::shared_ptr<RuntimeBindings>>& all);

}  // namespace zorvik::sqlite_replication
