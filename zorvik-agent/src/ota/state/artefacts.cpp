// Staged artefacts and their session pins, chunk progress of resumable
// downloads, raw manifests.

#include <algorithm>
#include <cctype>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

Result<std::optional<StagedArtifactRow>> OtaStateStore::get_staged_artifact(std::string_view sha256) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<StagedArtifactRow>> {
    auto stmt = ZV_TRY(prepare_bound(db_,
                                     "SELECT sha256, artifact_id, path, size_bytes, verified_at, gc_protected "
                                     "FROM ota_staged_artifacts WHERE sha256 = ?1",
                                     zorvik::ascii_lower(sha256)));
    return query_optional(stmt, [](const Statement& s) -> Result<StagedArtifactRow> {
      ColumnReader c(s);
      StagedArtifactRow r;
      ZV_READ_COL(c, r, sha256);
      ZV_READ_COL(c, r, artifact_id);
      ZV_READ_COL(c, r, path);
      ZV_READ_COL(c, r, size_bytes);
      ZV_READ_COL(c, r, verified_at);
      ZV_READ_COL(c, r, gc_protected);
      return r;
    });
  };
  return with_context(run(), "load staged artifact");
}

Status OtaStateStore::upsert_staged_artifact(const StagedArtifactRow& r) {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_staged_artifacts (sha256, artifact_id, path, size_bytes, verified_at, "
                 "gc_protected) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(sha256) DO UPDATE SET "
                 "artifact_id = excluded.artifact_id, path = excluded.path, size_bytes = excluded.size_bytes, "
                 "verified_at = excluded.verified_at, "
                 "gc_protected = MAX(ota_staged_artifacts.gc_protected, excluded.gc_protected)",
                 zorvik::ascii_lower(r.sha256), r.artifact_id, r.path, r.size_bytes, r.verified_at,
                 static_cast<std::int32_t>(r.gc_protected ? 1 : 0)),
      "upsert staged artifact");
}

Status OtaStateStore::pin_staged_digest_for_session(std::string_view deployment_id, std::string_view sha256) {
  std::string digest = zorvik::ascii_lower(sha256);
  auto guard = lock();
  ZV_TRY(exec_bound(db_, "INSERT OR IGNORE INTO ota_staged_session_pins (deployment_id, sha256) VALUES (?1, ?2)",
                    deployment_id, digest));
  return exec_bound(db_, "UPDATE ota_staged_artifacts SET gc_protected = 1 WHERE sha256 = ?1", digest);
}

Result<bool> OtaStateStore::is_staged_digest_gc_protected(std::string_view sha256) {
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(db_, "SELECT gc_protected FROM ota_staged_artifacts WHERE sha256 = ?1",
                                   zorvik::ascii_lower(sha256)));
  auto v = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<bool>(0); }));
  return v.value_or(false);
}

Status OtaStateStore::protect_staged_for_session(std::string_view deployment_id) {
  auto guard = lock();
  return exec_bound(db_,
                    "UPDATE ota_staged_artifacts SET gc_protected = 1 WHERE sha256 IN "
                    "(SELECT sha256 FROM ota_staged_session_pins WHERE deployment_id = ?1)",
                    deployment_id);
}

Status OtaStateStore::unpin_staged_for_session(std::string_view deployment_id) {
  auto guard = lock();
  return with_context(exec_bound(db_, "DELETE FROM ota_staged_session_pins WHERE deployment_id = ?1", deployment_id),
                      "unpin staged artifacts for session");
}

Result<std::set<std::int32_t>> OtaStateStore::list_verified_chunks(std::string_view artifact_id) {
  auto guard = lock();
  auto stmt =
      ZV_TRY(prepare_bound(db_, "SELECT chunk_index FROM ota_chunk_progress WHERE artifact_id = ?1", artifact_id));
  std::set<std::int32_t> out;
  while (ZV_TRY(stmt.step())) out.insert(ZV_TRY(stmt.column<std::int32_t>(0)));
  return out;
}

Status OtaStateStore::mark_chunk_verified(std::string_view artifact_id, std::int32_t chunk_index) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_chunk_progress (artifact_id, chunk_index, verified_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(artifact_id, chunk_index) DO UPDATE SET verified_at = excluded.verified_at",
                 artifact_id, chunk_index, now),
      "mark chunk verified");
}

Status OtaStateStore::clear_chunk_progress(std::string_view artifact_id) {
  auto guard = lock();
  return with_context(exec_bound(db_, "DELETE FROM ota_chunk_progress WHERE artifact_id = ?1", artifact_id),
                      "clear chunk progress");
}

Status OtaStateStore::put_manifest(std::string_view deployment_id, std::string_view payload) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  // Durable with the "queued" report that follows it (the drainer syncs first).
  const auto relaxed = relaxed_commits();
  return with_context(exec_bound(db_,
                                 "INSERT INTO ota_manifests (deployment_id, payload, updated_at) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT(deployment_id) DO UPDATE SET payload = excluded.payload, "
                                 "updated_at = excluded.updated_at",
                                 deployment_id, zorvik::sqlite::BlobView{payload}, now),
                      "persist ota manifest");
}

Result<std::optional<std::string>> OtaStateStore::get_manifest(std::string_view deployment_id) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<std::string>> {
    auto stmt = ZV_TRY(prepare_bound(db_, "SELECT payload FROM ota_manifests WHERE deployment_id = ?1", deployment_id));
    return query_optional(stmt, [](const Statement& s) { return zorvik::sqlite::column_blob(s, 0); });
  };
  return with_context(run(), "load ota manifest");
}

}  // namespace zorvik_agent::ota::state
