#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::store {

Result<std::shared_ptr<OtaStateStore>> OtaStateStore::open(const std::filesystem::path& path) {
  auto database = ZV_TRY(zorvik_agent::store::Database::open(path));
  return std::make_shared<OtaStateStore>(std::make_shared<zorvik_agent::outbox::Outbox>(std::move(database)));
}

OtaStateStore::OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox)
    : Repository(outbox->database()),
      outbox_(std::move(outbox)),
      trust_(std::make_shared<zorvik_agent::trust::TrustStore>(database_)) {
  register_deliveries();
}

}  // namespace zorvik_agent::ota::store
