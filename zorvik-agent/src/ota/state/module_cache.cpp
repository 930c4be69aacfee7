// Records of cached update-module binaries and the deployments that need them.

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

Status OtaStateStore::upsert_module_cache_entry(std::string_view name, std::int32_t version, std::string_view path,
                                                std::string_view sha256, std::int64_t size_bytes) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  return with_context(exec_bound(db_,
                                 "INSERT INTO ota_module_cache (name, version, path, sha256, size_bytes, last_used_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(name, version) DO UPDATE SET "
                                 "path = excluded.path, sha256 = excluded.sha256, size_bytes = excluded.size_bytes, "
                                 "last_used_at = excluded.last_used_at",
                                 name, version, path, sha256, size_bytes, now),
                      "upsert module cache entry");
}

Status OtaStateStore::touch_module_cache_entry(std::string_view name, std::int32_t version) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  return with_context(exec_bound(db_, "UPDATE ota_module_cache SET last_used_at = ?3 WHERE name = ?1 AND version = ?2",
                                 name, version, now),
                      "touch module cache entry");
}

Result<std::optional<ModuleCacheEntry>> OtaStateStore::get_module_cache_entry(std::string_view name,
                                                                              std::int32_t version) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<ModuleCacheEntry>> {
    auto stmt = ZV_TRY(prepare_bound(
        db_, "SELECT path, sha256, size_bytes FROM ota_module_cache WHERE name = ?1 AND version = ?2", name, version));
    return query_optional(stmt, [](const Statement& s) -> Result<ModuleCacheEntry> {
      ColumnReader c(s);
      ModuleCacheEntry e;
      ZV_READ_COL(c, e, path);
      ZV_READ_COL(c, e, sha256);
      ZV_READ_COL(c, e, size_bytes);
      return e;
    });
  };
  return with_context(run(), "load module cache entry");
}

Status OtaStateStore::delete_module_cache_entry(std::string_view name, std::int32_t version) {
  auto guard = lock();
  return with_context(exec_bound(db_, "DELETE FROM ota_module_cache WHERE name = ?1 AND version = ?2", name, version),
                      "delete module cache entry");
}

Result<std::vector<ModuleLruRow>> OtaStateStore::list_module_cache_lru() {
  auto guard = lock();
  auto stmt =
      ZV_TRY(db_.prepare_cached("SELECT name, version, size_bytes FROM ota_module_cache ORDER BY last_used_at ASC"));
  return query_all(stmt, [](const Statement& s) -> Result<ModuleLruRow> {
    ColumnReader c(s);
    ModuleLruRow r;
    ZV_READ_COL(c, r, name);
    ZV_READ_COL(c, r, version);
    ZV_READ_COL(c, r, size_bytes);
    return r;
  });
}

Result<std::vector<ModuleKey>> OtaStateStore::list_module_cache_entries() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT name, version FROM ota_module_cache ORDER BY name, version"));
  return query_all(stmt, [](const Statement& s) -> Result<ModuleKey> {
    ColumnReader c(s);
    ModuleKey k;
    ZV_READ_COL(c, k, name);
    ZV_READ_COL(c, k, version);
    return k;
  });
}

Result<std::int64_t> OtaStateStore::module_cache_total_bytes() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT COALESCE(SUM(size_bytes), 0) FROM ota_module_cache"));
  ZV_TRY(stmt.step());
  return stmt.column<std::int64_t>(0);
}

Status OtaStateStore::pin_module_version(std::string_view deployment_id, std::string_view name, std::int32_t version) {
  auto guard = lock();
  return with_context(
      exec_bound(db_, "INSERT OR IGNORE INTO ota_module_pins (deployment_id, name, version) VALUES (?1, ?2, ?3)",
                 deployment_id, name, version),
      "pin module version");
}

Result<bool> OtaStateStore::is_module_version_pinned(std::string_view name, std::int32_t version) {
  auto guard = lock();
  auto stmt = ZV_TRY(
      prepare_bound(db_, "SELECT COUNT(*) FROM ota_module_pins WHERE name = ?1 AND version = ?2", name, version));
  ZV_TRY(stmt.step());
  return ZV_TRY(stmt.column<std::int64_t>(0)) > 0;
}

}  // namespace zorvik_agent::ota::state
