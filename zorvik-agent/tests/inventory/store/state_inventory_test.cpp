#include <gtest/gtest.h>

#include <regex>

#include "support/inventory_store_fixture.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::inventory::store;
using zorvik_agent::store::TenantStamp;
using zorvik_agent::testing::InventoryStoreTest;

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
  r.tenant.device_id = "ignored";
  return r;
}

HardwareRow hw(const std::string& kind, const std::string& id, bool superseded = false) {
  HardwareRow r;
  r.kind = kind;
  r.name = "n";
  r.identifier = id;
  r.capacity = 1LL << 40;
  r.properties = zorvik::Json{{"a", 1}};
  r.collected_at = "2026-01-01T00:00:00Z";
  r.superseded = superseded;
  return r;
}

std::vector<std::string> names(const std::vector<InventoryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.source + "/" + r.name + "@" + r.version);
  return out;
}

class StateInventory : public InventoryStoreTest {
 protected:
};

}  // namespace

TEST_F(StateInventory, SoftwareReplacementsBySourceAndKind) {
  auto flagged = sw("application", "apps", "Zed");
  flagged.superseded = true;
  flagged.purl = "pkg:generic/zed";
  flagged.installer = false;
  ASSERT_TRUE(inventory_->replace_rows_of(
      RowsOf::source, {"apps"}, std::vector<InventoryRow>{flagged, sw("application", "apps", "Alpha")}, kTenant));
  ASSERT_TRUE(inventory_->replace_rows_of(
      RowsOf::kind, {"os_package"}, std::vector<InventoryRow>{sw("os_package", "pkgutil", "base", "14")}, kTenant));
  ASSERT_TRUE(inventory_->upsert_ota_component_provides("agent", "5.0.8", kTenant));

  auto rows = *inventory_->list_rows<InventoryRow>();
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"apps/Alpha@1.0", "apps/Zed@1.0", "pkgutil/base@14", "zorvik/agent@5.0.8"}));
  EXPECT_FALSE(rows[1].superseded);  // a replacement always writes 0
  EXPECT_EQ(rows[1].purl, "pkg:generic/zed");
  EXPECT_EQ(rows[1].installer, false);
  EXPECT_EQ(rows[0].installer, std::nullopt);
  EXPECT_EQ(rows[0].tenant.device_id, "dev-1");
  EXPECT_EQ(rows[0].tenant.fleet_id, "fleet");
  EXPECT_EQ(rows[3].kind, "ota_component");
  EXPECT_EQ(rows[3].scope, "machine");

  // An empty list clears exactly that source.
  ASSERT_TRUE(inventory_->replace_rows_of(RowsOf::source, {"apps"}, std::vector<InventoryRow>{}, kTenant));
  EXPECT_EQ(names(*inventory_->list_rows<InventoryRow>()),
            (std::vector<std::string>{"pkgutil/base@14", "zorvik/agent@5.0.8"}));
}

TEST_F(StateInventory, ReplacementWithADuplicateKeyKeepsTheOldRows) {
  ASSERT_TRUE(inventory_->replace_rows_of(RowsOf::source, {"apps"},
                                          std::vector<InventoryRow>{sw("application", "apps", "Old")}, kTenant));
  auto st = inventory_->replace_rows_of(
      RowsOf::source, {"apps"},
      std::vector<InventoryRow>{sw("application", "apps", "New"), sw("application", "apps", "New")}, kTenant);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().render().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(names(*inventory_->list_rows<InventoryRow>()), std::vector<std::string>{"apps/Old@1.0"});

  ASSERT_TRUE(inventory_->replace_rows(std::vector<HardwareRow>{hw("disk", "d0")}, kTenant));
  ASSERT_FALSE(inventory_->replace_rows(std::vector<HardwareRow>{hw("cpu", "c0"), hw("cpu", "c0")}, kTenant));
  ASSERT_EQ(inventory_->list_rows<HardwareRow>()->size(), 1u);
  EXPECT_EQ(inventory_->list_rows<HardwareRow>()->at(0).identifier, "d0");

  PolicyRow p{"setting", "mdm", "machine", "id", "n", {}, "on", true, {}, {}, "t", {}, false};
  ASSERT_TRUE(inventory_->replace_rows(std::vector<PolicyRow>{p}, kTenant));
  auto p2 = p;
  p2.name = "other";
  ASSERT_FALSE(inventory_->replace_rows(std::vector<PolicyRow>{p, p2}, kTenant));
  EXPECT_EQ(inventory_->list_rows<PolicyRow>()->at(0).name, "n");
}

TEST_F(StateInventory, HardwareAndPolicyKeepTheirFlagsAndOrder) {
  ASSERT_TRUE(inventory_->replace_rows(
      std::vector<HardwareRow>{hw("usb", "u1"), hw("disk", "d1", true), hw("disk", "d0")}, kTenant));
  ASSERT_TRUE(
      inventory_->replace_rows_of(RowsOf::kind, {"usb", "gpu"}, std::vector<HardwareRow>{hw("gpu", "g0")}, kTenant));
  auto rows = *inventory_->list_rows<HardwareRow>();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].identifier, "d0");
  EXPECT_EQ(rows[1].identifier, "d1");
  EXPECT_TRUE(rows[1].superseded);
  EXPECT_EQ(rows[1].capacity, 1LL << 40);
  EXPECT_EQ(rows[2].kind, "gpu");
  EXPECT_EQ(rows[2].tenant.project_id, "proj");

  PolicyRow a{"setting", "mdm", "user", "b", "n", "cat", {}, true, "auth", zorvik::Json::object(), "t", {}, true};
  PolicyRow b = a;
  b.scope = "machine";
  b.enforced = false;
  ASSERT_TRUE(inventory_->replace_rows(std::vector<PolicyRow>{a, b}, kTenant));
  auto pol = *inventory_->list_rows<PolicyRow>();
  ASSERT_EQ(pol.size(), 2u);
  EXPECT_EQ(pol[0].scope, "machine");
  EXPECT_FALSE(pol[0].enforced);
  EXPECT_TRUE(pol[1].superseded);
  EXPECT_EQ(pol[1].tenant.device_id, "dev-1");
}

TEST_F(StateInventory, UpsertRowOverwritesEverythingButTheKey) {
  ASSERT_TRUE(inventory_->upsert_inventory_row(sw("application", "apps", "Ed")));
  auto r = sw("application", "apps", "Ed");
  r.vendor = "Acme";
  r.superseded = true;
  r.scope_label = "label";
  ASSERT_TRUE(inventory_->upsert_inventory_row(r));
  auto rows = *inventory_->list_rows<InventoryRow>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], r);
  r.scope = "user";  // part of the key: a second row
  ASSERT_TRUE(inventory_->upsert_inventory_row(r));
  EXPECT_EQ(inventory_->list_rows<InventoryRow>()->size(), 2u);
}

TEST_F(StateInventory, ReportSequenceCountsUpWithFreshIds) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(*inventory_->load_meta<InventoryRow>(), InventoryMeta{});
  auto first = *inventory_->reserve_report_seq<InventoryRow>("d1", kTenant);
  auto second = *inventory_->reserve_report_seq<InventoryRow>("d2", kTenant);
  EXPECT_EQ(first.report_seq, 1);
  EXPECT_EQ(second.report_seq, 2);
  EXPECT_TRUE(std::regex_match(first.report_id, uuid)) << first.report_id;
  EXPECT_NE(first.report_id, second.report_id);
  auto meta = *inventory_->load_meta<InventoryRow>();
  EXPECT_EQ(meta.report_seq, 2);
  EXPECT_EQ(meta.digest, "d2");
  EXPECT_EQ(meta.fleet_id, "fleet");

  // Meta upserts own all seven columns; reservations keep the service's two.
  InventoryMeta m{"dd", 10, "2026-01-01T00:00:00Z", "old", "dev-2", std::nullopt, std::nullopt};
  ASSERT_TRUE(inventory_->upsert_meta<HardwareRow>(m));
  EXPECT_EQ(*inventory_->load_meta<HardwareRow>(), m);
  EXPECT_EQ(inventory_->reserve_report_seq<HardwareRow>("new", kTenant)->report_seq, 11);
  auto hw_meta = *inventory_->load_meta<HardwareRow>();
  EXPECT_EQ(hw_meta.last_reported_digest, "old");
  EXPECT_EQ(hw_meta.last_collected_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(hw_meta.device_id, "dev-1");
  EXPECT_EQ(inventory_->reserve_report_seq<PolicyRow>("p", kTenant)->report_seq, 1);
  EXPECT_EQ(inventory_->load_meta<InventoryRow>()->report_seq, 2);
  ASSERT_TRUE(inventory_->upsert_meta<PolicyRow>(m));
  EXPECT_EQ(inventory_->load_meta<PolicyRow>()->report_seq, 10);
  ASSERT_TRUE(inventory_->upsert_meta<InventoryRow>(m));
  EXPECT_EQ(inventory_->load_meta<InventoryRow>()->digest, "dd");
}

TEST_F(StateInventory, FactValues) {
  ASSERT_TRUE(inventory_->replace_rows_of(RowsOf::source, {"apps"},
                                          std::vector<InventoryRow>{sw("application", "apps", "Ed", "2.0")}, kTenant));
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
