// Inventory report entries: their JSON, the software row mapping and the
// stored forms of hardware and policy rows.

#include <gtest/gtest.h>

#include "inventory/reports/records.hpp"
#include "support/state_store_fixture.hpp"

namespace zorvik_agent::inventory {
namespace {

using ota::store::testing::StateStoreTest;

InventoryRow sw_row() {
  InventoryRow r;
  r.kind = "application";
  r.source = "brew";
  r.name = "jq";
  r.version = "1.7";
  r.arch = "arm64";
  return r;
}

TEST(InventoryRecords, SoftwareEntryWritesOnlyWhatIsSet) {
  FullReportEntry e{
      .kind = "application", .source = "pip", .name = "x", .version = "1", .arch = "", .scope = "machine"};
  EXPECT_EQ(to_json(e),
            R"({"kind":"application","source":"pip","name":"x","version":"1","arch":"","scope":"machine"})");

  e.installer = false;
  EXPECT_EQ(
      to_json(e),
      R"({"kind":"application","source":"pip","name":"x","version":"1","arch":"","scope":"machine","installer":false})");

  FullReportEntry all{"k",      "s", "n", "v",   "a",   "user",    "501", "Alice",  "V",    "2024-01-01T00:00:00Z",
                      true,     "p", "c", "MIT", "Sup", "HKLM\\x", true,  "{GUID}", "full", "family",
                      "machine"};
  EXPECT_EQ(to_json(all),
            R"({"kind":"k","source":"s","name":"n","version":"v","arch":"a","scope":"user","scope_id":"501",)"
            R"("scope_label":"Alice","vendor":"V","installed_at":"2024-01-01T00:00:00Z","superseded":true,"purl":"p",)"
            R"("cpe":"c","license_spdx":"MIT","supplier":"Sup","registry_subkey":"HKLM\\x","installer":true,)"
            R"("product_code":"{GUID}","appx_package_full_name":"full","appx_package_family_name":"family",)"
            R"("appx_scope":"machine"})");
}

TEST(InventoryRecords, RowsKeepTheirOwnPurlAndCpeAndGetComputedOnesOtherwise) {
  InventoryRow r = sw_row();
  FullReportEntry e = row_to_full_entry(r);
  EXPECT_EQ(e.purl, "pkg:brew/jq@1.7");
  EXPECT_EQ(e.cpe, std::nullopt);

  r.purl = "";
  r.cpe = "cpe:2.3:a:jqlang:jq:1.7:*:*:*:*:*:*:*";
  r.scope_label = " kept as is ";
  e = row_to_full_entry(r);
  EXPECT_EQ(e.purl, "");
  EXPECT_EQ(e.cpe, r.cpe);
  EXPECT_EQ(e.scope_label, " kept as is ");
  EXPECT_NE(to_json(e).find(R"("purl":"",)"), std::string::npos);
}

TEST(InventoryRecords, StringsAreEscapedAsJsonAndMalformedUtf8IsReplaced) {
  std::string out;
  append_json_string(out, "q\"b\\ \b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"");

  struct {
    std::string in, out;
  } cases[] = {
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                              // a cut-off sequence is one replacement
      {"a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // a surrogate is three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong
  };
  for (const auto& c : cases) {
    std::string lossy;
    append_utf8_lossy(lossy, c.in);
    EXPECT_EQ(lossy, c.out);
    std::string json;
    append_json_string(json, c.in);
    EXPECT_EQ(json, "\"" + c.out + "\"");
  }
}

TEST(InventoryRecords, HardwareAndPolicyEntries) {
  HardwareRow hw{.kind = "disk", .name = "SSD", .identifier = "disk0", .capacity = 0};
  hw.properties = zorvik::Json::parse(R"({"z":1,"a":{"y":true,"b":"x"},"m":[1.5,null]})");
  hw.collected_at = "2024-01-01T00:00:00Z";
  hw.device_id = "dev";
  EXPECT_EQ(to_json(hw.to_report_entry()), R"({"kind":"disk","name":"SSD","identifier":"disk0","capacity":0,)"
                                           R"("properties":{"a":{"b":"x","y":true},"m":[1.5,null],"z":1}})");
  hw.capacity.reset();
  hw.superseded = true;
  hw.vendor = "Apple";
  hw.version = "";
  EXPECT_EQ(to_json(hw.to_report_entry()),
            R"({"kind":"disk","name":"SSD","identifier":"disk0","vendor":"Apple","version":"",)"
            R"("properties":{"a":{"b":"x","y":true},"m":[1.5,null],"z":1},"superseded":true})");

  PolicyRow p{.kind = "setting", .source = "mdm", .scope = "system", .identifier = "fw", .name = "Firewall"};
  EXPECT_EQ(to_json(p.to_report_entry()),
            R"({"kind":"setting","source":"mdm","scope":"system","identifier":"fw","name":"Firewall"})");
  p.enforced = true;
  p.category = "network";
  p.value = "on";
  p.authority = "profile";
  EXPECT_EQ(to_json(p.to_report_entry()),
            R"({"kind":"setting","source":"mdm","scope":"system","identifier":"fw","name":"Firewall",)"
            R"("category":"network","value":"on","enforced":true,"authority":"profile"})");
}

class InventoryRecordsStore : public StateStoreTest {};

TEST_F(InventoryRecordsStore, StoredRowsTakeTheTenantAndKeepTheirProperties) {
  const TenantStamp tenant{"dev-1", "proj", std::nullopt};
  HardwareRow hw{.kind = "cpu", .name = "M1", .identifier = "cpu:0"};
  hw.properties = zorvik::Json{{"cores", 8}};
  hw.collected_at = "2024-01-01T00:00:00Z";
  hw.device_id = "collector's own";
  hw.fleet_id = "fleet-x";
  PolicyRow p{.kind = "k", .source = "s", .scope = "sc", .identifier = "i", .name = "n", .enforced = true};
  p.properties = zorvik::Json::array({1, 2});
  p.collected_at = "2024-01-01T00:00:00Z";

  ASSERT_TRUE(inventory_->replace_hw_inventory({hardware_row_to_store(hw, tenant)}, tenant));
  ASSERT_TRUE(inventory_->replace_policy_inventory({policy_row_to_store(p, tenant)}, tenant));

  auto hws = *inventory_->list_hw_inventory_rows();
  ASSERT_EQ(hws.size(), 1u);
  EXPECT_EQ(hws[0].properties_json, R"({"cores":8})");
  HardwareRow back = store_to_hardware_row(hws[0]);
  HardwareRow want = hw;
  want.device_id = "dev-1";
  want.project_id = "proj";
  want.fleet_id.reset();
  EXPECT_EQ(back, want);

  auto ps = *inventory_->list_policy_inventory_rows();
  ASSERT_EQ(ps.size(), 1u);
  PolicyRow pback = store_to_policy_row(ps[0]);
  EXPECT_EQ(pback.properties, p.properties);
  EXPECT_TRUE(pback.enforced);
  EXPECT_EQ(pback.device_id, "dev-1");
}

TEST(InventoryRecords, UnreadablePropertiesAreDropped) {
  HardwareInventoryRow stored;
  stored.kind = "cpu";
  stored.properties_json = "{not json";
  HardwareRow row = store_to_hardware_row(stored);
  EXPECT_FALSE(row.properties);
  EXPECT_FALSE(hardware_row_to_store(row, TenantStamp{"d", std::nullopt, std::nullopt}).properties_json);

  PolicyInventoryRow pstored;
  pstored.properties_json = "[1,";
  EXPECT_FALSE(store_to_policy_row(pstored).properties);
}

}  // namespace
}  // namespace zorvik_agent::inventory
