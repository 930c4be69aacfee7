#pragma once
// Delivery of a built batch: the table's saved outgoing intent is published
// with a confirmed publish, or buffered while the cloud has paused the
// table, then completed (the publish position moves) and the delivered
// journal rows pruned. The buffer is drained later in arrival order. Under a
// managed configuration a stored batch must still fit the selection in force.

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "source/context.hpp"
#include "state/state_store.hpp"

namespace zorvik::sqlite_replication {

inline constexpr std::chrono::seconds kPublishTimeout{30};
inline constexpr std::int64_t kDrainPage = 256;
inline constexpr std::string_view kSelectionChanged = "managed selection or source identity changed";

// The bindings' transport, confirmed within kPublishTimeout.
Status publish_with_confirmation(RuntimeBindings& bindings, std::string_view topic, std::string_view payload);

// `rw` is the writable source connection; without one a journal intent is
// completed but its rows are not pruned ("journal intent missing writable
// source connection").
Status deliver_outgoing_intent(RuntimeBindings& bindings, sqlite::Database* rw, const state::OutgoingIntent& intent);
// The same; false when the intent no longer fitted the managed selection
// and was quarantined instead of delivered.
Result<bool> deliver_or_quarantine_intent(RuntimeBindings& bindings, sqlite::Database* rw,
                                          const state::OutgoingIntent& intent);

// Whether a stored batch of `kind` ("rows" or "telemetry") still fits the
// table's current selection: same alias and table, and only selected
// columns (and, for rows, primary-key columns) in its row objects.
Result<bool> payload_is_compatible(RuntimeBindings& bindings, std::string_view table, std::string_view kind,
                                   std::string_view payload);

// Publishes the table's buffered batches oldest first, 256 per read, until
// none is left; the first failure stops with the item still buffered.
Status drain_buffer(RuntimeBindings& bindings, std::string_view table);

}  // namespace zorvik::sqlite_replication
