#include <gtest/gtest.h>

#include <regex>

#include "ota/state/state_store.hpp"
#include "support/state_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::ota::store;
using namespace zorvik_agent::inventory::store;
using zorvik_agent::ota::store::testing::StateStoreTest;

namespace {

const TenantStamp kTenant{"dev-1", "proj", "fleet"};

InventoryRow sw(const std::string& kind, const std::string& source, const std::string& name,
                const std::string& version = "1.0") {
  InventoryRow r;
  r.kind = kind;
  r.source = source;
  r.name = name;
  r.version = version;
  r.collected_at = "2026-01-01T00:00:00Z";
  r.device_id = "ignored";
  return r;
}

HardwareInventoryRow hw(const std::string& kind, const std::string& id, bool superseded = false) {
  HardwareInventoryRow r;
  r.kind = kind;
  r.name = "n";
  r.identifier = id;
  r.capacity = 1LL << 40;
  r.properties_json = R"({"a":1})";
  r.collected_at = "2026-01-01T00:00:00Z";
  r.superseded = superseded;
  return r;
}

std::vector<std::string> names(const std::vector<InventoryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.source + "/" + r.name + "@" + r.version);
  return out;
}

class StateInventory : public StateStoreTest {
 protected:
};

}  // namespace

TEST_F(StateInventory, SoftwareReplacementsBySourceAndKind) {
  auto flagged = sw("application", "apps", "Zed");
  flagged.superseded = true;
  flagged.purl = "pkg:generic/zed";
  flagged.installer = false;
  ASSERT_TRUE(inventory_->replace_inventory_source("apps", {flagged, sw("application", "apps", "Alpha")}, kTenant));
  ASSERT_TRUE(inventory_->replace_inventory_kind("os_package", {sw("os_package", "pkgutil", "base", "14")}, kTenant));
  ASSERT_TRUE(inventory_->upsert_ota_component_provides("agent", "5.0.8", kTenant));

  auto rows = *inventory_->list_inventory_rows();
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"apps/Alpha@1.0", "apps/Zed@1.0", "pkgutil/base@14", "zorvik/agent@5.0.8"}));
  EXPECT_FALSE(rows[1].superseded);  // a replacement always writes 0
  EXPECT_EQ(rows[1].purl, "pkg:generic/zed");
  EXPECT_EQ(rows[1].installer, false);
  EXPECT_EQ(rows[0].installer, std::nullopt);
  EXPECT_EQ(rows[0].device_id, "dev-1");
  EXPECT_EQ(rows[0].fleet_id, "fleet");
  EXPECT_EQ(rows[3].kind, "ota_component");
  EXPECT_EQ(rows[3].scope, "machine");

  // An empty list clears exactly that source.
  ASSERT_TRUE(inventory_->replace_inventory_source("apps", {}, kTenant));
  EXPECT_EQ(names(*inventory_->list_inventory_rows()),
            (std::vector<std::string>{"pkgutil/base@14", "zorvik/agent@5.0.8"}));
}

TEST_F(StateInventory, ReplacementWithADuplicateKeyKeepsTheOldRows) {
  ASSERT_TRUE(inventory_->replace_inventory_source("apps", {sw("application", "apps", "Old")}, kTenant));
  auto st = inventory_->replace_inventory_source(
      "apps", {sw("application", "apps", "New"), sw("application", "apps", "New")}, kTenant);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().render().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(names(*inventory_->list_inventory_rows()), std::vector<std::string>{"apps/Old@1.0"});

  ASSERT_TRUE(inventory_->replace_hw_inventory({hw("disk", "d0")}, kTenant));
  ASSERT_FALSE(inventory_->replace_hw_inventory({hw("cpu", "c0"), hw("cpu", "c0")}, kTenant));
  ASSERT_EQ(inventory_->list_hw_inventory_rows()->size(), 1u);
  EXPECT_EQ(inventory_->list_hw_inventory_rows()->at(0).identifier, "d0");

  PolicyInventoryRow p{"setting", "mdm", "machine", "id", "n", {}, "on", true, {}, {}, "t", "", {}, {}, false};
  ASSERT_TRUE(inventory_->replace_policy_inventory({p}, kTenant));
  auto p2 = p;
  p2.name = "other";
  ASSERT_FALSE(inventory_->replace_policy_inventory({p, p2}, kTenant));
  EXPECT_EQ(inventory_->list_policy_inventory_rows()->at(0).name, "n");
}

TEST_F(StateInventory, HardwareAndPolicyKeepTheirFlagsAndOrder) {
  ASSERT_TRUE(inventory_->replace_hw_inventory({hw("usb", "u1"), hw("disk", "d1", true), hw("disk", "d0")}, kTenant));
  ASSERT_TRUE(inventory_->replace_hw_inventory_kinds({"usb", "gpu"}, {hw("gpu", "g0")}, kTenant));
  auto rows = *inventory_->list_hw_inventory_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].identifier, "d0");
  EXPECT_EQ(rows[1].identifier, "d1");
  EXPECT_TRUE(rows[1].superseded);
  EXPECT_EQ(rows[1].capacity, 1LL << 40);
  EXPECT_EQ(rows[2].kind, "gpu");
  EXPECT_EQ(rows[2].project_id, "proj");

  PolicyInventoryRow a{"setting", "mdm", "user", "b", "n", "cat", {}, true, "auth", "{}", "t", "", {}, {}, true};
  PolicyInventoryRow b = a;
  b.scope = "machine";
  b.enforced = false;
  ASSERT_TRUE(inventory_->replace_policy_inventory({a, b}, kTenant));
  auto pol = *inventory_->list_policy_inventory_rows();
  ASSERT_EQ(pol.size(), 2u);
  EXPECT_EQ(pol[0].scope, "machine");
  EXPECT_FALSE(pol[0].enforced);
  EXPECT_TRUE(pol[1].superseded);
  EXPECT_EQ(pol[1].device_id, "dev-1");
}

TEST_F(StateInventory, UpsertRowOverwritesEverythingButTheKey) {
  ASSERT_TRUE(inventory_->upsert_inventory_row(sw("application", "apps", "Ed")));
  auto r = sw("application", "apps", "Ed");
  r.vendor = "Acme";
  r.superseded = true;
  r.scope_label = "label";
  ASSERT_TRUE(inventory_->upsert_inventory_row(r));
  auto rows = *inventory_->list_inventory_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], r);
  r.scope = "user";  // part of the key: a second row
  ASSERT_TRUE(inventory_->upsert_inventory_row(r));
  EXPECT_EQ(inventory_->list_inventory_rows()->size(), 2u);
}

TEST_F(StateInventory, ReportSequenceCountsUpWithFreshIds) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(*inventory_->load_inventory_meta(), InventoryMeta{});
  auto first = *inventory_->reserve_inventory_report_seq("d1", kTenant);
  auto second = *inventory_->reserve_inventory_report_seq("d2", kTenant);
  EXPECT_EQ(first.report_seq, 1);
  EXPECT_EQ(second.report_seq, 2);
  EXPECT_TRUE(std::regex_match(first.report_id, uuid)) << first.report_id;
  EXPECT_NE(first.report_id, second.report_id);
  auto meta = *inventory_->load_inventory_meta();
  EXPECT_EQ(meta.report_seq, 2);
  EXPECT_EQ(meta.digest, "d2");
  EXPECT_EQ(meta.fleet_id, "fleet");

  // Meta upserts own all seven columns; reservations keep the service's two.
  InventoryMeta m{"dd", 10, "2026-01-01T00:00:00Z", "old", "dev-2", std::nullopt, std::nullopt};
  ASSERT_TRUE(inventory_->upsert_hw_inventory_meta(m));
  EXPECT_EQ(*inventory_->load_hw_inventory_meta(), m);
  EXPECT_EQ(inventory_->reserve_hw_inventory_report_seq("new", kTenant)->report_seq, 11);
  auto hw_meta = *inventory_->load_hw_inventory_meta();
  EXPECT_EQ(hw_meta.last_reported_digest, "old");
  EXPECT_EQ(hw_meta.last_collected_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(hw_meta.device_id, "dev-1");
  EXPECT_EQ(inventory_->reserve_policy_inventory_report_seq("p", kTenant)->report_seq, 1);
  EXPECT_EQ(inventory_->load_inventory_meta()->report_seq, 2);
  ASSERT_TRUE(inventory_->upsert_policy_inventory_meta(m));
  EXPECT_EQ(inventory_->load_policy_inventory_meta()->report_seq, 10);
  ASSERT_TRUE(inventory_->upsert_inventory_meta(m));
  EXPECT_EQ(inventory_->load_inventory_meta()->digest, "dd");
}

TEST_F(StateInventory, FactValues) {
  ASSERT_TRUE(inventory_->replace_inventory_source("apps", {sw("application", "apps", "Ed", "2.0")}, kTenant));
  EXPECT_EQ(*inventory_->inventory_fact_value("app:Ed"), "2.0");
  ASSERT_TRUE(inventory_->upsert_ota_component_provides("Ed", "3.0", kTenant));
  EXPECT_EQ(*inventory_->inventory_fact_value("app:Ed"), "3.0");
  auto old = sw("ota_component", "zorvik", "Ed", "3.0");
  old.superseded = true;
  old.scope = "machine";
  ASSERT_TRUE(inventory_->upsert_inventory_row(old));
  EXPECT_EQ(*inventory_->inventory_fact_value("app:Ed"), "2.0");
  ASSERT_TRUE(inventory_->upsert_inventory_row(sw("os_package", "pkg", "", "0.1")));
  EXPECT_EQ(*inventory_->inventory_fact_value("app:"), "0.1");
  EXPECT_EQ(*inventory_->inventory_fact_value("app:Nope"), std::nullopt);
  EXPECT_EQ(*inventory_->inventory_fact_value("os.family"), "macos");
  EXPECT_EQ(*inventory_->inventory_fact_value("app"), std::nullopt);
  EXPECT_EQ(*inventory_->inventory_fact_value("hw:cpu"), std::nullopt);
}
