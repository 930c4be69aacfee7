#pragma once
// The device's trust store over a fresh state.db, as the agent's root opens
// it, for the tests of code-signing and signing trust.

#include <filesystem>
#include <memory>
#include <utility>

#include "support/state_db_fixture.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::testing {

// The trust store over state.db at `path` (created and migrated); null after
// a failure, which the test has already been told about.
inline std::shared_ptr<trust::TrustStore> open_trust_store(const std::filesystem::path& path) {
  auto database = open_state_db(path);
  return database ? std::make_shared<trust::TrustStore>(std::move(database)) : nullptr;
}

class TrustStoreTest : public StateDbTest {
 protected:
  std::shared_ptr<trust::TrustStore> trust_ = std::make_shared<trust::TrustStore>(database_);
};

}  // namespace zorvik_agent::testing
