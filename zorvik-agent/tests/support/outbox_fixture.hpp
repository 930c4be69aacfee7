#pragma once
// The report outbox over a fresh state.db, as the agent's root opens it, with
// no feature's store beside it: for the tests of the facilities that queue
// their reports in it (the inventory, the node host's reports and results).

#include <filesystem>
#include <memory>

#include "outbox/outbox.hpp"
#include "store/database.hpp"
#include "support/state_db_fixture.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

// The outbox over state.db at `path` (created and migrated); throws, failing
// the test, when the file cannot be opened.
inline std::shared_ptr<outbox::Outbox> open_outbox(const std::filesystem::path& path) {
  return std::make_shared<outbox::Outbox>(zorvik::testing::must(store::Database::open(path)));
}

class OutboxTest : public StateDbTest {
 protected:
  std::shared_ptr<outbox::Outbox> outbox_ = std::make_shared<outbox::Outbox>(database_);
};

}  // namespace zorvik_agent::testing
