#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

Result<std::shared_ptr<OtaStateStore>> OtaStateStore::open(const std::filesystem::path& path) {
  auto database = ZV_TRY(zorvik_agent::store::Database::open(path));
  return std::make_shared<OtaStateStore>(std::make_shared<zorvik_agent::outbox::Outbox>(std::move(database)));
}

OtaStateStore::OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox)
    : OtaStateStore(outbox, std::make_shared<zorvik_agent::trust::TrustStore>(outbox->database())) {}

OtaStateStore::OtaStateStore(std::shared_ptr<zorvik_agent::outbox::Outbox> outbox,
                             std::shared_ptr<zorvik_agent::trust::TrustStore> trust)
    : Repository(outbox->database()), outbox_(std::move(outbox)), trust_(std::move(trust)) {
  register_deliveries();
}

}  // namespace zorvik_agent::ota::state
