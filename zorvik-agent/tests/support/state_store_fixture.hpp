#pragma once
// OTA's store over a fresh state.db, for the tests of OTA's tables and of the
// features that write through them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ota/state/state_store.hpp"
#include "support/state_db_fixture.hpp"

namespace zorvik_agent::ota::state::testing {

// Opens (creating and migrating) the store at `path`; null after a failure,
// which the test has already been told about.
inline std::shared_ptr<OtaStateStore> open_store(const std::filesystem::path& path) {
  auto s = OtaStateStore::open(path);
  EXPECT_TRUE(s) << s.error().render();
  return s ? *s : nullptr;
}

class StateStoreTest : public zorvik_agent::testing::StateDbFile {
 protected:
  void SetUp() override {
    auto s = OtaStateStore::open(db_path());
    ASSERT_TRUE(s) << s.error().render();
    store_ = *s;
  }

  std::shared_ptr<OtaStateStore> store_;
};

}  // namespace zorvik_agent::ota::state::testing
