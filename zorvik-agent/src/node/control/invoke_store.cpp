// Durable de-duplication of node invocations by request id.

#include <chrono>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "node/control/invoke_store.hpp"

namespace zorvik_agent::node::control {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;
using zorvik::sqlite::Database;

NodeInvokeStore::NodeInvokeStore(std::shared_ptr<outbox::Outbox> outbox)
    : Repository(outbox->database()), outbox_(std::move(outbox)) {}

namespace {

// The insert is the claim: of two deliveries of one request id only the
// first gets true, so only one of them runs.
Result<bool> claim(Database& db, std::string_view request_id, std::string_view now) {
  ZV_TRY(exec_bound(db,
                    "INSERT INTO node_invoke_dedup (request_id, seen_at, result_json) VALUES (?1, ?2, NULL) "
                    "ON CONFLICT(request_id) DO NOTHING",
                    request_id, now));
  return db.changes() > 0;
}

// Through the index on seen_at: only the expired rows are visited.
Result<std::int64_t> prune(Database& db, std::int64_t days, zorvik::SystemTime now) {
  std::string cutoff = zorvik::rfc3339(now - std::chrono::hours(24 * days));
  ZV_TRY(exec_bound(db, "DELETE FROM node_invoke_dedup WHERE seen_at < ?1", cutoff));
  return db.changes();
}

}  // namespace

Result<bool> NodeInvokeStore::node_invoke_seen(std::string_view request_id) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  return with_context(claim(db_, request_id, now), "record node invoke seen");
}

Result<bool> NodeInvokeStore::node_invoke_admit(std::string_view request_id, std::int64_t retention_days) {
  const auto at = zorvik::now();
  std::string now = zorvik::rfc3339(at);
  // The claim need not wait for the disk: lost to a power cut it leaves the
  // request unclaimed, and a request claimed without a result runs again
  // anyway. The result's commit, which does wait, makes it durable as well.
  return with_context(with_relaxed_tx([&](Database& db) -> Result<bool> {
                        const bool claimed = ZV_TRY(claim(db, request_id, now));
                        ZV_TRY(prune(db, retention_days, at));
                        return claimed;
                      }),
                      "admit node invoke");
}

Result<NodeInvokeDedupState> NodeInvokeStore::node_invoke_lookup(std::string_view request_id) {
  auto guard = lock();
  auto run = [&]() -> Result<NodeInvokeDedupState> {
    auto stmt =
        ZV_TRY(prepare_bound(db_, "SELECT result_json FROM node_invoke_dedup WHERE request_id = ?1", request_id));
    if (!ZV_TRY(stmt.step())) return NodeInvokeDedupState{};
    auto result = ZV_TRY(stmt.column<std::optional<std::string>>(0));
    if (!result) return NodeInvokeDedupState{NodeInvokeDedupState::Kind::SeenNoResult, {}};
    return NodeInvokeDedupState{NodeInvokeDedupState::Kind::SeenWithResult, std::move(*result)};
  };
  return with_context(run(), "lookup node invoke dedup");
}

Status NodeInvokeStore::node_invoke_record_result(std::string_view request_id, std::string_view result_json) {
  auto guard = lock();
  return with_context(
      exec_bound(db_, "UPDATE node_invoke_dedup SET result_json = ?2 WHERE request_id = ?1", request_id, result_json),
      "record node invoke result");
}

Result<std::int64_t> NodeInvokeStore::node_invoke_complete(std::string_view request_id, std::string_view result_json,
                                                           std::string_view topic, const TenantStamp& t,
                                                           std::chrono::nanoseconds hold) {
  auto at = zorvik::now();
  std::string now = zorvik::rfc3339_sortable(at);
  std::string next_at = zorvik::rfc3339_sortable(at + hold);
  auto id = ZV_TRY(with_tx([&](Database& db) -> Result<std::int64_t> {
    ZV_TRY(with_context(
        exec_bound(db, "UPDATE node_invoke_dedup SET result_json = ?2 WHERE request_id = ?1", request_id, result_json),
        "record node invoke result"));
    return zorvik_agent::outbox::Outbox::insert_conn(db, topic, result_json, t, std::nullopt, false, now, next_at,
                                                     "enqueue node invoke result");
  }));
  if (hold == std::chrono::nanoseconds::zero()) outbox_->notify();
  return id;
}

Result<std::int64_t> NodeInvokeStore::prune_node_invoke_dedup(std::int64_t days) {
  const auto at = zorvik::now();
  auto guard = lock();
  return with_context(prune(db_, days, at), "prune node invoke dedup");
}

Status NodeInvokeStore::node_invoke_forget(std::string_view request_id) {
  auto guard = lock();
  return with_context(exec_bound(db_, "DELETE FROM node_invoke_dedup WHERE request_id = ?1", request_id),
                      "forget node invoke");
}

}  // namespace zorvik_agent::node::control
