#include "store/tenant.hpp"

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "store/database.hpp"

namespace zorvik_agent::store {

using zorvik::Status;
using zorvik::with_context;
using zorvik::sqlite::exec_bound;

Status refresh_tenant(Database& db, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& fleet_id) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = db.lock();
  return with_context(exec_bound(db.connection(),
                                 "INSERT INTO ota_tenant (id, project_id, fleet_id, updated_at) VALUES (1, ?1, ?2, ?3) "
                                 "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, "
                                 "fleet_id = excluded.fleet_id, updated_at = excluded.updated_at",
                                 project_id, fleet_id, now),
                      "refresh ota_tenant");
}

TenantStamp tenant_stamp(Database& db, std::string_view device_id) {
  TenantStamp stamp{std::string(device_id), std::nullopt, std::nullopt};
  auto guard = db.lock();
  auto read = [&]() -> Status {
    auto stmt = ZV_TRY(db.connection().prepare_cached("SELECT project_id, fleet_id FROM ota_tenant WHERE id = 1"));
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

}  // namespace zorvik_agent::store
