#pragma once
// The inventory's store over a fresh state.db and the outbox it queues its
// reports in, as the agent's root opens them, for the tests of the
// inventory's tables and reports.

#include <memory>

#include "inventory/store/inventory_store.hpp"
#include "support/outbox_fixture.hpp"

namespace zorvik_agent::testing {

class InventoryStoreTest : public OutboxTest {
 protected:
  std::shared_ptr<inventory::store::InventoryStore> inventory_ =
      std::make_shared<inventory::store::InventoryStore>(outbox_);
};

}  // namespace zorvik_agent::testing
