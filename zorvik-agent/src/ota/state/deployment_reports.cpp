// A deployment's reports in the outbox: the refusal of progress after the
// outcome, the terminal report's wait for the deployment's uploads, and the
// closing of the deployment once its terminal report is delivered.

#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/outbox.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

constexpr std::string_view kLog = "zorvik_agent::ota::store";

// A terminal report also waits until no log or diagnostics upload of its
// deployment is pending.
constexpr std::string_view kUploadsSettled =
    "NOT EXISTS (SELECT 1 FROM ota_log_spool AS l "
    "WHERE l.deployment_id = o.deployment_id AND l.upload_state = 'pending') "
    "AND NOT EXISTS (SELECT 1 FROM ota_diagnostics_spool AS d "
    "WHERE d.deployment_id = o.deployment_id AND d.upload_state = 'pending')";

}  // namespace

void OtaStateStore::register_deliveries() {
  outbox_->register_terminal_gate("ota", std::string(kUploadsSettled));
  // A delivered terminal report closes its deployment for later progress.
  outbox_->register_delivery_hook(
      "ota",
      zorvik_agent::outbox::DeliveryHook{
          .claims = [](std::string_view, bool has_deployment, bool terminal) { return terminal && has_deployment; },
          .reads_payload = false,
          .retired = [](zorvik::sqlite::Database& db, const zorvik_agent::outbox::RetiredRow& row,
                        const std::string& reported_at, zorvik_agent::outbox::AfterCommit&) -> Status {
            return with_context(exec_bound(db,
                                           "INSERT OR REPLACE INTO ota_deployment_closed (deployment_id, reported_at) "
                                           "VALUES (?1, ?2)",
                                           **row.deployment_id, reported_at),
                                "close deployment after terminal report");
          }});
}

Result<std::optional<std::int64_t>> OtaStateStore::outbox_enqueue_for_deployment(std::string_view topic,
                                                                                 std::string_view payload,
                                                                                 const TenantStamp& tenant,
                                                                                 std::string_view deployment_id,
                                                                                 bool terminal) {
  const std::string now = zorvik::rfc3339_sortable(zorvik::now());
  std::int64_t id = 0;
  {
    // The check and the insert under one hold of the lock: no close can
    // come in between.
    auto guard = lock();
    if (!terminal) {
      auto stmt = ZV_TRY(prepare_bound(
          db_, "SELECT EXISTS (SELECT 1 FROM ota_deployment_closed WHERE deployment_id = ?1)", deployment_id));
      ZV_TRY(stmt.step());
      if (ZV_TRY(stmt.column<bool>(0))) {
        guard.unlock();
        zorvik::log::warn(
            kLog, "report refused: this deployment has already reported its outcome, and nothing may follow that",
            {{"deployment_id", std::string(deployment_id)},
             {"topic", std::string(topic)},
             {"bytes", std::to_string(payload.size())}});
        return std::optional<std::int64_t>();
      }
    }
    // As Outbox::outbox_insert with Commit::before_delivery: the drainer
    // syncs the log before it sends the row.
    const auto relaxed = relaxed_commits();
    id = ZV_TRY(
        outbox::Outbox::insert_conn(db_, topic, payload, tenant, std::string(deployment_id), terminal, now, now));
  }
  outbox_->notify();
  return std::optional<std::int64_t>(id);
}

Result<bool> OtaStateStore::outbox_has_blocked_terminal() {
  // Asked once a drainer turn: it starts from the pending uploads (few, and
  // found by the spools' due indexes) and looks up their deployments' terminal
  // rows by the outbox's deployment index, so a large backlog of reports is
  // not scanned each time.
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT EXISTS (SELECT 1 FROM ota_log_spool AS l WHERE l.upload_state = 'pending' AND EXISTS ("
      "SELECT 1 FROM ota_report_outbox AS o WHERE o.deployment_id = l.deployment_id AND o.terminal = 1)) "
      "OR EXISTS (SELECT 1 FROM ota_diagnostics_spool AS d WHERE d.upload_state = 'pending' AND EXISTS ("
      "SELECT 1 FROM ota_report_outbox AS o WHERE o.deployment_id = d.deployment_id AND o.terminal = 1))"));
  ZV_TRY(stmt.step());
  return stmt.column<bool>(0);
}

}  // namespace zorvik_agent::ota::state
