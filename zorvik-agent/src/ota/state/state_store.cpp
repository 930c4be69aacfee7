#include "ota/state/state_store.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/fs.hpp"
#include "ota/state/migrations.hpp"
#include "ota/state/sql_util.hpp"

namespace zorvik_agent::ota::store {

using namespace detail;
using zorvik::fail;

std::filesystem::path default_state_db_path(const std::filesystem::path& root) {
  return root / "data" / "state.db";
}

Result<std::string> rfc3339_sortable(zorvik::SystemTime t) {
  // Every instant a SystemTime can hold has a four-digit year, so the
  // formatting itself cannot fail.
  return zorvik::rfc3339_sortable(t);
}

Result<std::shared_ptr<OtaStateStore>> OtaStateStore::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = zorvik::create_dirs(path.parent_path(), 0700); !made)
      return fail(std::move(made.error()).context(fmt::format("create {}", path.parent_path().string())));
  }
  auto db = zorvik::sqlite::Database::open(path, {.read_only = false,
                                                  .create = true,
                                                  .uri = true,
                                                  .no_mutex = true,
                                                  .busy_timeout = std::chrono::milliseconds(5000),
                                                  .wal = false});
  if (!db) return std::unexpected(std::move(db.error()));
  // A file from a newer agent is refused before anything (the journal mode
  // included) is changed in it.
  if (auto v = db->user_version(); v && *v > kStateSchemaVersion) {
    return fail(newer_than_supported(*v));
  }
  if (auto mode = db->set_journal_mode("WAL"); !mode || *mode != "wal") {
    zorvik::Error e = mode ? zorvik::Error(fmt::format("journal mode stayed {}", *mode)) : std::move(mode.error());
    return fail(std::move(e).context("enable WAL"));
  }
  std::shared_ptr<OtaStateStore> store(new OtaStateStore(std::move(*db)));
  ZV_TRY(store->migrate());
  return store;
}

Status OtaStateStore::migrate() {
  auto guard = lock();
  return migrate_state_db(db_);
}

// ---- tenant -----------------------------------------------------------------

Status OtaStateStore::refresh_tenant(const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& fleet_id) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  return ctx(exec_bound(db_,
                        "INSERT INTO ota_tenant (id, project_id, fleet_id, updated_at) VALUES (1, ?1, ?2, ?3) "
                        "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, "
                        "fleet_id = excluded.fleet_id, updated_at = excluded.updated_at",
                        project_id, fleet_id, now),
             "refresh ota_tenant");
}

TenantStamp OtaStateStore::tenant_stamp(std::string_view device_id) {
  TenantStamp stamp{std::string(device_id), std::nullopt, std::nullopt};
  auto guard = lock();
  auto read = [&]() -> Status {
    auto stmt = ZV_TRY(db_.prepare_cached("SELECT project_id, fleet_id FROM ota_tenant WHERE id = 1"));
    if (!ZV_TRY(stmt.step())) return {};
    auto project = ZV_TRY(stmt.column<std::optional<std::string>>(0));
    auto fleet = ZV_TRY(stmt.column<std::optional<std::string>>(1));
    stamp.project_id = std::move(project);
    stamp.fleet_id = std::move(fleet);
    return {};
  };
  (void)read();  // a missing row or a failed read leaves both absent
  return stamp;
}

}  // namespace zorvik_agent::ota::store
