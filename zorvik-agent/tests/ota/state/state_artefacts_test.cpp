#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

const std::string kUpper = "ABCDEF0123";
const std::string kLower = "abcdef0123";

class Artefacts : public StateStoreTest {
 protected:
};

}  // namespace

TEST_F(Artefacts, StagedDigestsAreKeyedInLowerCaseAndProtectionNeverDrops) {
  ASSERT_TRUE(store_->upsert_staged_artifact({kUpper, "art", "/c/a", 10, "t1", true}));
  auto row = **store_->get_staged_artifact(kLower);
  EXPECT_EQ(row, (StagedArtifactRow{kLower, "art", "/c/a", 10, "t1", true}));
  ASSERT_TRUE(store_->upsert_staged_artifact({kLower, "art2", "/c/b", 11, "t2", false}));
  EXPECT_EQ(**store_->get_staged_artifact(kUpper), (StagedArtifactRow{kLower, "art2", "/c/b", 11, "t2", true}));
  EXPECT_EQ(*store_->get_staged_artifact("ffff"), std::nullopt);
}

TEST_F(Artefacts, SessionPinsProtectAndUnpinKeepsProtection) {
  ASSERT_TRUE(store_->upsert_staged_artifact({kLower, "art", "/c/a", 10, "t", false}));
  ASSERT_TRUE(store_->upsert_staged_artifact({"other", "art", "/c/o", 10, "t", false}));
  ASSERT_TRUE(store_->protect_staged_for_session("dep"));  // no pins: nothing changes
  EXPECT_FALSE(*store_->is_staged_digest_gc_protected(kLower));

  ASSERT_TRUE(store_->pin_staged_digest_for_session("dep", kUpper));
  ASSERT_TRUE(store_->pin_staged_digest_for_session("dep", kLower));
  ASSERT_TRUE(store_->pin_staged_digest_for_session("dep", "no-such-digest"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_staged_session_pins"), 2);
  EXPECT_TRUE(*store_->is_staged_digest_gc_protected(kUpper));
  EXPECT_FALSE(*store_->is_staged_digest_gc_protected("other"));
  EXPECT_FALSE(*store_->is_staged_digest_gc_protected("no-such-digest"));

  ASSERT_TRUE(store_->unpin_staged_for_session("dep"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_staged_session_pins"), 0);
  EXPECT_TRUE(*store_->is_staged_digest_gc_protected(kLower));
}

TEST_F(Artefacts, ProtectForSessionCoversPinsMadeBeforeStaging) {
  ASSERT_TRUE(store_->pin_staged_digest_for_session("dep", kUpper));
  ASSERT_TRUE(store_->upsert_staged_artifact({kLower, "art", "/c/a", 10, "t", false}));
  EXPECT_FALSE(*store_->is_staged_digest_gc_protected(kLower));
  ASSERT_TRUE(store_->protect_staged_for_session("dep"));
  EXPECT_TRUE(*store_->is_staged_digest_gc_protected(kLower));
}

TEST_F(Artefacts, ChunkProgressRecordsEachChunkOnce) {
  EXPECT_TRUE(store_->list_verified_chunks("a1")->empty());
  for (int i : {3, 0, 3, 7}) ASSERT_TRUE(store_->mark_chunk_verified("a1", i));
  ASSERT_TRUE(store_->mark_chunk_verified("a2", 1));
  EXPECT_EQ(*store_->list_verified_chunks("a1"), (std::set<std::int32_t>{0, 3, 7}));
  ASSERT_TRUE(store_->clear_chunk_progress("a1"));
  EXPECT_TRUE(store_->list_verified_chunks("a1")->empty());
  EXPECT_EQ(*store_->list_verified_chunks("a2"), (std::set<std::int32_t>{1}));
}

TEST_F(Artefacts, ManifestBytesRoundTripExactly) {
  EXPECT_EQ(*store_->get_manifest("dep"), std::nullopt);
  std::string bytes("{\"a\":1}\0\xff", 9);
  ASSERT_TRUE(store_->put_manifest("dep", "old"));
  ASSERT_TRUE(store_->put_manifest("dep", bytes));
  EXPECT_EQ(**store_->get_manifest("dep"), bytes);
}
