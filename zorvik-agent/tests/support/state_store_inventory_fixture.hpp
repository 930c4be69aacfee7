#pragma once
// OTA's store with the inventory's beside it over the same outbox, as the
// agent's root opens them, for the tests of what OTA writes into the
// inventory's tables and reads from them.

#include <gtest/gtest.h>

#include <memory>

#include "inventory/store/inventory_store.hpp"
#include "support/state_store_fixture.hpp"

namespace zorvik_agent::ota::state::testing {

class StateStoreWithInventoryTest : public StateStoreTest {
 protected:
  void SetUp() override {
    StateStoreTest::SetUp();
    if (HasFatalFailure()) return;
    inventory_ = std::make_shared<zorvik_agent::inventory::store::InventoryStore>(store_->outbox());
  }

  // The inventory's tables in the same file, over the same outbox.
  std::shared_ptr<zorvik_agent::inventory::store::InventoryStore> inventory_;
};

}  // namespace zorvik_agent::ota::state::testing
