// Schema announcement: the first batch of a table in each run carries its
// layout after a SchemaObserve reached the broker; a failed publish stores
// nothing, so the next batch carries it again.

#include <gtest/gtest.h>

#include "../replication_fixture.hpp"
#include "common/time.hpp"
#include "source/catalog.hpp"
#include "source/schema_announce.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::BrokerSourceTest;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::testing::must;

namespace {

class SchemaAnnounce : public BrokerSourceTest {
 protected:
  void SetUp() override {
    BrokerSourceTest::SetUp();
    if (HasFatalFailure()) return;
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  }
  TableFingerprint fp() { return must(fingerprint_table(conn, "items", "")); }
};

}  // namespace

TEST_F(SchemaAnnounce, FirstBatchOfARunAnnouncesThenOnlyAChangedLayout) {
  auto b = connected(managed_config());
  const auto before = fp();
  EXPECT_TRUE(must(announce_schema_if_needed(*b, "items", before.fingerprint, before.schema_hash)));
  EXPECT_FALSE(must(announce_schema_if_needed(*b, "items", before.fingerprint, before.schema_hash)));
  ASSERT_TRUE(wait_received("sync/schema/observe", 1));
  auto m = received_json("sync/schema/observe").at(0);
  EXPECT_EQ(m["format_version"], 1);
  EXPECT_EQ(m["source_alias"], "default");
  EXPECT_EQ(m["config_generation"], 7);
  EXPECT_EQ(m["config_policy_id"], "p");
  EXPECT_EQ(m["config_policy_revision"], 2);
  EXPECT_EQ(m["source_table"], "items");
  EXPECT_EQ(m["schema_hash"], before.schema_hash);
  EXPECT_EQ(m["schema_columns"].dump(), must(parse_json_strict(before.fingerprint.to_json())).dump());
  EXPECT_TRUE(must(parse_rfc3339(m["observed_at"].get<std::string>())).time_since_epoch().count() > 0);
  EXPECT_EQ(must(b->state->known_schema_hash("items")), before.schema_hash);

  exec("ALTER TABLE items ADD COLUMN price REAL");
  const auto after = fp();
  ASSERT_NE(after.schema_hash, before.schema_hash);
  EXPECT_TRUE(must(announce_schema_if_needed(*b, "items", after.fingerprint, after.schema_hash)));
  ASSERT_TRUE(wait_received("sync/schema/observe", 2));
  EXPECT_EQ(received_json("sync/schema/observe").at(1)["schema_hash"], after.schema_hash);

  // A new run with the same store: the unchanged layout is announced once more.
  auto next_run = connected(managed_config());
  EXPECT_TRUE(must(should_include_schema(*next_run, "items", after.schema_hash)));
  EXPECT_FALSE(must(should_include_schema(*next_run, "items", after.schema_hash)));
}

TEST_F(SchemaAnnounce, FailedPublishStoresNothingAndTheNextBatchAsksAgain) {
  auto b = connected({});
  const auto f = fp();
  stop_broker();
  auto st = announce_schema_if_needed(*b, "items", f.fingerprint, f.schema_hash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transport not connected");
  EXPECT_EQ(must(b->state->known_schema_hash("items")), "");
  // The table is in the run's set now, but the stored hash is not the current one.
  EXPECT_TRUE(must(should_include_schema(*b, "items", f.schema_hash)));
}

TEST_F(SchemaAnnounce, IdentityChangeClearsTheRunsSet) {
  auto b = connected({});
  EXPECT_TRUE(must(should_include_schema(*b, "items", "h")));
  b->clear_schema_sent();
  EXPECT_TRUE(must(should_include_schema(*b, "items", "h")));
}
