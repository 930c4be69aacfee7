#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "support/state_store_inventory_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::state;
using namespace zorvik_agent::inventory::store;
using zorvik_agent::ota::state::testing::StateStoreWithInventoryTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", std::nullopt};

InstalledComponent provides(const std::string& id, const std::string& name, const std::string& version,
                            std::vector<std::string> digests, bool pin = false) {
  InstalledComponent c;
  c.component_id = id;
  c.name = id;
  c.provides = ComponentProvides{name, version};
  c.artifact_digests = std::move(digests);
  c.pin = pin;
  return c;
}

class InstalledComponents : public StateStoreWithInventoryTest {
 protected:
  void apply(const InstalledComponent& c, const std::string& dep = "dep") {
    auto r = store_->apply_component_provides_transition(c, dep, kTenant);
    ASSERT_TRUE(r) << r.error().render();
  }
  // (name, version, superseded) of the capability rows.
  std::vector<std::tuple<std::string, std::string, bool>> capabilities() {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    auto rows = *inventory_->list_rows<zorvik_agent::inventory::store::InventoryRow>();
    for (const auto& r : rows) {
      if (r.kind == "ota_component") out.emplace_back(r.name, r.version, r.superseded);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::string, RetainedArtifactRow> retained() {
    std::map<std::string, RetainedArtifactRow> out;
    auto rows = *store_->list_retained_artifacts();
    for (const auto& r : rows) out[r.sha256] = r;
    return out;
  }
};

using Cap = std::tuple<std::string, std::string, bool>;

}  // namespace

TEST_F(InstalledComponents, ComponentWithoutCapabilityOnlyRecordsItself) {
  InstalledComponent c;
  c.component_id = "c1";
  c.name = "plain";
  c.depends_on = {"x", "y"};
  c.artifact_digests = {"AA"};
  apply(c);
  EXPECT_TRUE(capabilities().empty());
  EXPECT_TRUE(store_->list_retained_artifacts()->empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_installed_components WHERE provides_name IS NULL "
                   "AND depends_on_json = '[\"x\",\"y\"]'"),
            1);
}

TEST_F(InstalledComponents, VersionsOneTwoOneSwapTheSupersededFlags) {
  apply(provides("c", "cap", "1", {"D1"}), "dep-1");
  apply(provides("c", "cap", "2", {"d2"}), "dep-2");
  EXPECT_EQ(capabilities(), (std::vector<Cap>{{"cap", "1", true}, {"cap", "2", false}}));
  auto r = retained();
  // Digests are stored in lower case.
  ASSERT_TRUE(r.contains("d1"));
  EXPECT_TRUE(r["d1"].superseded);
  EXPECT_FALSE(r["d2"].superseded);
  // The superseded inventory row carries the installed time of the version 1 artefact.
  auto rows = *inventory_->list_rows<zorvik_agent::inventory::store::InventoryRow>();
  for (const auto& row : rows) {
    if (row.version == "1") {
      EXPECT_EQ(row.installed_at, r["d1"].installed_at);
    }
  }

  apply(provides("c", "cap", "1", {"d1"}), "dep-3");
  EXPECT_EQ(capabilities(), (std::vector<Cap>{{"cap", "1", false}, {"cap", "2", true}}));
  r = retained();
  EXPECT_FALSE(r["d1"].superseded);
  EXPECT_EQ(r["d1"].deployment_id, "dep-3");
  EXPECT_TRUE(r["d2"].superseded);
}

TEST_F(InstalledComponents, ClearsProvidesPatternRemovesMatchingCapabilities) {
  apply(provides("a", "tool.alpha", "1", {"da"}));
  apply(provides("b", "tool.beta", "3", {"db"}));
  apply(provides("k", "keep", "1", {"dk"}));
  InstalledComponent clearer;
  clearer.component_id = "clear";
  clearer.name = "clear";
  clearer.clears_provides = {"tool.*", "tool.alpha"};
  apply(clearer);
  EXPECT_EQ(capabilities(), (std::vector<Cap>{{"keep", "1", false}}));
  auto r = retained();
  EXPECT_TRUE(r["da"].superseded);
  EXPECT_TRUE(r["db"].superseded);
  EXPECT_FALSE(r["dk"].superseded);
}

TEST_F(InstalledComponents, SharedDigestKeepsOneRowAndItsPin) {
  apply(provides("c1", "cap1", "1", {"shared"}, true));
  apply(provides("c2", "cap2", "1", {"SHARED"}, false));
  auto r = retained();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["shared"].component_id, "c2");
  EXPECT_TRUE(r["shared"].pin);
}

TEST_F(InstalledComponents, ReferenceCountsFollowCurrentCapabilities) {
  apply(provides("A", "L", "1", {"dl"}));
  auto b = provides("B", "M", "3", {"dm"});
  b.depends_on = {"A", "A", "unknown"};
  apply(b);
  auto counts = *store_->provides_dependency_refcount_versioned();
  EXPECT_EQ(counts, (std::map<ProvidesKey, std::uint32_t>{{{"L", "1"}, 2}}));

  // Once M at version 3 is superseded, B holds no reference.
  apply(provides("B2", "M", "4", {"dm4"}));
  EXPECT_TRUE(store_->provides_dependency_refcount_versioned()->empty());
}

TEST_F(InstalledComponents, CorruptDependsOnCountsNothing) {
  apply(provides("A", "L", "1", {"dl"}));
  auto b = provides("B", "M", "3", {"dm"});
  b.depends_on = {"A"};
  apply(b);
  ASSERT_TRUE(store_->with_tx([](zorvik::sqlite::Database& db) {
    return db.exec("UPDATE ota_installed_components SET depends_on_json = 'garbage' WHERE component_id = 'B'");
  }));
  EXPECT_TRUE(store_->provides_dependency_refcount_versioned()->empty());
}

TEST_F(InstalledComponents, DeletionsTouchOnlyWhatTheyName) {
  apply(provides("c", "cap", "1", {"d1"}));
  apply(provides("c", "cap", "2", {"d2"}));
  ASSERT_TRUE(store_->delete_superseded_inventory_row("cap", "2"));  // current: kept
  ASSERT_TRUE(store_->delete_superseded_inventory_row("cap", "1"));
  EXPECT_EQ(capabilities(), (std::vector<Cap>{{"cap", "2", false}}));

  ASSERT_TRUE(store_->upsert_staged_artifact({"d1", "art", "/c/d1", 1, "t", true}));
  ASSERT_TRUE(store_->pin_staged_digest_for_session("dep", "d1"));
  ASSERT_TRUE(store_->delete_retained_artifact("D1"));
  EXPECT_FALSE(retained().contains("d1"));
  EXPECT_EQ(*store_->get_staged_artifact("d1"), std::nullopt);
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_staged_session_pins"), 0);
  EXPECT_TRUE(retained().contains("d2"));
}

TEST_F(InstalledComponents, FailedTransitionLeavesNoTrace) {
  ASSERT_TRUE(store_->with_tx([](zorvik::sqlite::Database& db) {
    return db.exec(
        "CREATE TRIGGER no_retain BEFORE INSERT ON ota_retained_artifacts "
        "BEGIN SELECT RAISE(ABORT, 'full'); END");
  }));
  EXPECT_FALSE(store_->apply_component_provides_transition(provides("c", "cap", "1", {"d1"}), "dep", kTenant));
  EXPECT_TRUE(capabilities().empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_installed_components"), 0);
}
