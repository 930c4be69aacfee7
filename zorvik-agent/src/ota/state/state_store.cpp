#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::store {

Result<std::shared_ptr<OtaStateStore>> OtaStateStore::open(const std::filesystem::path& path) {
  auto database = ZV_TRY(zorvik_agent::store::Database::open(path));
  return std::make_shared<OtaStateStore>(std::make_shared<zorvik_agent::outbox::Outbox>(std::move(database)));
}

OtaStateStore::OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox)
    : Repository(outbox->database()), outbox_(std::move(outbox)) {
  register_deliveries();
}

Status OtaStateStore::refresh_tenant(const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& fleet_id) {
  return zorvik_agent::store::refresh_tenant(*database_, project_id, fleet_id);
}

TenantStamp OtaStateStore::tenant_stamp(std::string_view device_id) {
  return zorvik_agent::store::tenant_stamp(*database_, device_id);
}

}  // namespace zorvik_agent::ota::store
