#pragma once
// Connection-level steps of the inventory report store. Each runs on a
// connection whose lock (and transaction) the caller already holds; the store
// operations and the outbox's retire step compose them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/store/rows.hpp"
#include "outbox/outbox.hpp"

namespace zorvik_agent::inventory::store {

using zorvik::sqlite::Database;

// The inventory kind whose full reports travel on `topic`, if any.
std::optional<std::string> kind_for_full_report_topic(std::string_view topic);

// 48 to 71 s, fixed for a given text (60 s spread by up to 20 % either way).
std::int64_t jittered_pct_secs(std::string_view text);

// Current UTC time plus `secs`, in the sortable form.
std::string sortable_after_secs(std::int64_t secs);

// A report id: a random version-4 UUID in lowercase hyphenated text
// (common/uuid.hpp); the error says what it was for.
Result<std::string> new_uuid_v4();

Result<std::optional<ReportRow>> find_report_conn(Database& db, std::string_view kind, std::string_view report_id);
Result<std::optional<ReportRow>> find_state_conn(Database& db, std::string_view kind, std::string_view state);
Result<std::int64_t> insert_report_row_conn(Database& db, std::string_view kind, std::string_view topic,
                                            std::string_view report_id, std::int64_t local_seq, std::string_view digest,
                                            std::uint32_t chunk_count, std::string_view state,
                                            std::string_view created_at, const TenantStamp& tenant);
Status delete_report_conn(Database& db, std::int64_t id);
Status append_history_conn(Database& db, std::string_view kind, std::string_view report_id, std::int64_t local_seq,
                           std::string_view digest, std::string_view created_at);
// Queues one chunk as an outbox row (deployment NULL, non-terminal); the drainer is not woken.
Status enqueue_chunk_conn(Database& db, const ReportRow& report, std::string_view payload, std::string_view now);
Result<std::int64_t> publish_unacked_chunks_conn(Database& db, const ReportRow& report, std::string_view now);
Status release_report_conn(Database& db, std::string_view kind, const ReportRow& report, std::string_view now);
Result<bool> promote_waiting_conn(Database& db, std::string_view kind, std::string_view now);
Result<bool> persisted_mode_conn(Database& db, std::string_view kind);
Result<bool> is_all_acked_conn(Database& db, std::int64_t id);
// Records a delivered chunk; returns the report when it was in flight.
Result<std::optional<ChunkAck>> mark_chunk_acked_conn(Database& db, std::string_view kind, std::string_view payload,
                                                      std::string_view ack_time, ReceiptsMode mode);

// Releases an in-flight report at once when receipts are off (the cloud
// never settles it); nothing in the other modes.
Status release_if_legacy(zorvik_agent::store::Database& database, ReceiptsMode mode, std::string_view kind,
                         std::string_view report_id);

// Registers with the outbox the chunk bookkeeping of a delivered inventory
// report row: the chunk is marked acknowledged in the retire's transaction,
// and a report the row completed is released after it when receipts are off.
void register_inventory_chunk_delivery(zorvik_agent::outbox::Outbox& outbox,
                                       std::shared_ptr<zorvik_agent::store::Database> database,
                                       std::shared_ptr<const std::atomic<ReceiptsMode>> mode);

}  // namespace zorvik_agent::inventory::store
