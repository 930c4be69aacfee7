// Component conditions against the facts of a real state.db: the operators
// as a component sees them, the inventory rows behind "app:<name>", what a
// completed component records, and the skip reason as reports carry it.

#include "ota/executor/conditions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "support/state_store_inventory_fixture.hpp"
#include "testing/results.hpp"

namespace {

using namespace zorvik_agent::ota;
namespace inventory = zorvik_agent::inventory;
using executor::conditions::evaluate_conditions;
using executor::conditions::StoreFacts;
using manifest::Condition;
using zorvik::testing::must;

class PlanConditions : public state::testing::StateStoreWithInventoryTest {
 protected:
  void app(const std::string& kind, const std::string& name, const std::string& version, bool superseded = false) {
    inventory::store::InventoryRow row;
    row.kind = kind;
    row.source = kind == "ota_component" ? "zorvik" : "test";
    row.name = name;
    row.version = version;
    row.collected_at = zorvik::rfc3339(zorvik::now());
    row.tenant.device_id = "dev-1";
    row.superseded = superseded;
    ASSERT_TRUE(inventory_->upsert_inventory_row(row));
  }
  bool holds(const std::vector<Condition>& conditions) {
    StoreFacts facts("dev-1", inventory_);
    return evaluate_conditions(conditions, facts);
  }
};

TEST_F(PlanConditions, OperatorsOnStoredFacts) {
  app("application", "tool", "1.10.0");
  app("application", "beta", "1.2.0-beta.1");
  app("application", "prefixed", "v1.2.0");
  app("application", "short", "1.2");
  app("application", "built", "1.2.0+build.7");
  app("application", "num", "9.5");
  app("application", "ten", "10.0");
  app("application", "word", "ten");
  app("application", "nan", "NaN");
  app("application", "empty", "");
  app("os_package", "pkg", "2.0.0");
  app("application", "old", "3.0.0", /*superseded=*/true);
  struct Case {
    std::string fact, op;
    std::optional<std::string> value;
    bool holds;
  };
  const Case cases[] = {
      {"os.family", "eq", "macos", true},
      {"os.family", "eq", "MacOS", false},
      {"os.family", "Eq", "macos", false},  // operators are case-sensitive
      {"os.family", "EXISTS", std::nullopt, false},
      {"app:tool", "semver_gte", "1.2.0", true},
      {"app:beta", "semver_gte", "1.2.0", false},  // a pre-release is below its release
      {"app:beta", "semver_lt", "1.2.0", true},
      {"app:prefixed", "semver_gte", "1.2.0", false},  // unparsable, whichever operator
      {"app:prefixed", "semver_lt", "1.2.0", false},
      {"app:short", "semver_lte", "1.2.0", false},
      {"app:tool", "semver_gte", "v1.2.0", false},
      // Build metadata makes versions unequal: never both at most and at least.
      {"app:built", "semver_lte", "1.2.0+build.8", true},
      {"app:built", "semver_gte", "1.2.0+build.8", false},
      {"app:built", "semver_gte", "1.2.0", true},
      {"app:built", "semver_lte", "1.2.0", false},
      {"app:num", "gte", "10", false},
      {"app:ten", "gte", "10", true},
      {"app:word", "gte", "10", false},
      {"app:nan", "lt", "1", false},
      {"app:nan", "gte", "1", false},
      {"app:num", "lt", "NaN", false},
      {"app:num", "gt", std::nullopt, false},
      {"app:empty", "eq", std::nullopt, true},
      {"app:empty", "ne", std::nullopt, false},
      {"app:tool", "neq", "1.9.0", true},
      {"app:pkg", "exists", std::nullopt, true},
      {"app:old", "exists", std::nullopt, false},  // superseded rows are not the current version
      {"app:old", "not_exists", std::nullopt, true},
      {"app:missing", "ne", "x", false},
      {"app:missing", "not_exists", std::nullopt, true},
      {"os.version", "exists", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds({{c.fact, c.op, c.value}}), c.holds) << c.fact << " " << c.op << " " << c.value.value_or("(none)");
  }
}

TEST_F(PlanConditions, ComponentRowIsPreferredOverApplication) {
  app("application", "agent", "2.0.0");
  EXPECT_TRUE(holds({{"app:agent", "semver_gte", "2.0.0"}}));
  app("ota_component", "agent", "1.5.0");
  EXPECT_FALSE(holds({{"app:agent", "semver_gte", "2.0.0"}}));
  EXPECT_TRUE(holds({{"app:agent", "eq", "1.5.0"}}));
}

// Reads each fact through the store, counting the reads.
class CountingFacts final : public executor::conditions::Facts {
 public:
  explicit CountingFacts(StoreFacts& inner) : inner_(inner) {}
  std::optional<std::string> get(std::string_view name) override {
    ++reads[std::string(name)];
    return inner_.get(name);
  }
  void record_provides(std::string_view, std::string_view) override {}
  std::map<std::string, int> reads;

 private:
  StoreFacts& inner_;
};

TEST_F(PlanConditions, AllMustHoldAndTheFirstFailureEndsTheWalk) {
  app("application", "tool", "1.0.0");
  StoreFacts store_facts("dev-1", inventory_);
  CountingFacts facts(store_facts);
  EXPECT_TRUE(evaluate_conditions({}, facts));
  EXPECT_TRUE(facts.reads.empty());

  EXPECT_TRUE(evaluate_conditions({{"app:tool", "exists", {}}, {"app:tool", "semver_lt", "2.0.0"}}, facts));
  EXPECT_EQ(facts.reads["app:tool"], 2);  // once per condition

  facts.reads.clear();
  EXPECT_FALSE(evaluate_conditions(
      {{"os.family", "eq", "macos"}, {"app:tool", "gt", "5"}, {"app:never", "not_exists", {}}}, facts));
  EXPECT_EQ(facts.reads, (std::map<std::string, int>{{"os.family", 1}, {"app:tool", 1}}));
}

TEST_F(PlanConditions, RecordedProvidesBecomeTheFact) {
  ASSERT_TRUE(store_->refresh_tenant("proj-1", "fleet-1"));
  StoreFacts facts("dev-9", inventory_);
  facts.record_provides("runtime", "4.1.0");
  EXPECT_EQ(facts.get("app:runtime"), "4.1.0");
  auto rows = must(inventory_->list_rows<zorvik_agent::inventory::store::InventoryRow>());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "ota_component");
  EXPECT_EQ(rows[0].tenant.device_id, "dev-9");
  EXPECT_EQ(rows[0].tenant.project_id, "proj-1");
  EXPECT_EQ(rows[0].tenant.fleet_id, "fleet-1");
}

TEST_F(PlanConditions, UnreadableStoreAnswersNoFact) {
  app("application", "tool", "1.0.0");
  ASSERT_TRUE(connect().exec("DROP TABLE sw_inventory"));
  EXPECT_FALSE(holds({{"app:tool", "exists", {}}}));
  EXPECT_TRUE(holds({{"app:tool", "not_exists", {}}}));
  StoreFacts facts("dev-1", inventory_);
  facts.record_provides("tool", "2.0.0");  // the failure is dropped
}

TEST(SkipReasonWire, UnderscoresBecomeHyphens) {
  EXPECT_EQ(executor::conditions::skip_reason_wire("condition_unmet"), "condition-unmet");
  EXPECT_EQ(executor::conditions::skip_reason_wire("rollback-failed"), "rollback-failed");
  EXPECT_EQ(executor::conditions::skip_reason_wire("a__b_"), "a--b-");
}

}  // namespace
