// The release gate's records: whether the trust set must be synced before a
// manifest is verified, and the issue time of the last accepted manifest.

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

Result<bool> OtaStateStore::must_sync_trust_before_verify(const std::optional<std::string>& deployment_id) {
  const bool newer = ZV_TRY(trust_->newer_trust_version_seen());
  if (!deployment_id) return newer;
  auto session = ZV_TRY(get_session(*deployment_id));
  if (!session) return newer;
  if (session->status == SessionStatus::in_progress) return false;
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(db_,
                                   "SELECT COUNT(*) FROM ota_session_components WHERE deployment_id = ?1 "
                                   "AND status = 'awaiting_confirm'",
                                   *deployment_id));
  ZV_TRY(stmt.step());
  return newer && ZV_TRY(stmt.column<std::int64_t>(0)) == 0;
}

Result<std::optional<std::string>> OtaStateStore::last_accepted_manifest_issued_at() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<std::string>> {
    auto stmt = ZV_TRY(db_.prepare_cached("SELECT last_accepted_issued_at FROM ota_release_meta WHERE id = 1"));
    if (!ZV_TRY(stmt.step())) return std::optional<std::string>();
    return stmt.column<std::optional<std::string>>(0);
  };
  return with_context(run(), "load last accepted manifest issued_at");
}

Status OtaStateStore::set_last_accepted_manifest_issued_at(std::string_view issued_at) {
  auto guard = lock();
  // Lost only to a power cut, with the session writes after it.
  const auto relaxed = relaxed_commits();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_release_meta (id, last_accepted_issued_at) VALUES (1, ?1) "
                 "ON CONFLICT(id) DO UPDATE SET last_accepted_issued_at = excluded.last_accepted_issued_at",
                 issued_at),
      "set last accepted manifest issued_at");
}

}  // namespace zorvik_agent::ota::state
