// The recorded outcomes of the shipped node plug-ins in state.db.

#include <gtest/gtest.h>

#include "node/bundled/bundled_store.hpp"
#include "support/trust_store_fixture.hpp"

namespace {

using zorvik_agent::node::bundled::BundledNodeStore;
using zorvik_agent::testing::TrustStoreTest;

const std::string kUpper = "ABCDEF0123";
const std::string kLower = "abcdef0123";

class BundledStore : public TrustStoreTest {};

TEST_F(BundledStore, InstalledBundledNodeIsFinal) {
  auto bundled = std::make_shared<BundledNodeStore>(database_, trust_);
  EXPECT_EQ(*bundled->get_bundled_node(kUpper), std::nullopt);  // creates the table
  ASSERT_TRUE(bundled->put_bundled_node(kUpper, "files", "1", "waiting_for_trust", ""));
  ASSERT_TRUE(bundled->put_bundled_node(kLower, "files", "1", "installed", "ok"));
  ASSERT_TRUE(bundled->put_bundled_node(kLower, "files", "2", "rejected", "bad"));
  auto row = **bundled->get_bundled_node(kUpper);
  EXPECT_EQ(row.sha256, kLower);
  EXPECT_EQ(row.state, "installed");
  EXPECT_EQ(row.node_version, "1");
  EXPECT_EQ(row.detail, "ok");
  EXPECT_EQ(row.updated_at.size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
}

}  // namespace
