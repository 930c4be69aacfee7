// Inventory report entries: their JSON, the software row's computed ids and
// the stored forms of hardware and policy rows.

#include <gtest/gtest.h>

#include "inventory/reports/records.hpp"
#include "support/inventory_store_fixture.hpp"

namespace zorvik_agent::inventory {
namespace {

using zorvik_agent::testing::InventoryStoreTest;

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
  InventoryRow e{.kind = "application", .source = "pip", .name = "x", .version = "1", .arch = "", .scope = "machine"};
  EXPECT_EQ(to_json(e),
            R"({"kind":"application","source":"pip","name":"x","version":"1","arch":"","scope":"machine"})");

  e.installer = false;
  EXPECT_EQ(
      to_json(e),
      R"({"kind":"application","source":"pip","name":"x","version":"1","arch":"","scope":"machine","installer":false})");

  InventoryRow all{.kind = "k",
                   .source = "s",
                   .name = "n",
                   .version = "v",
                   .arch = "a",
                   .vendor = "V",
                   .installed_at = "2024-01-01T00:00:00Z",
                   .superseded = true,
                   .purl = "p",
                   .cpe = "c",
                   .license_spdx = "MIT",
                   .supplier = "Sup",
                   .scope = "user",
                   .scope_id = "501",
                   .scope_label = "Alice",
                   .registry_subkey = "HKLM\\x",
                   .product_code = "{GUID}",
                   .installer = true,
                   .appx_package_full_name = "full",
                   .appx_package_family_name = "family",
                   .appx_scope = "machine"};
  EXPECT_EQ(to_json(all),
            R"({"kind":"k","source":"s","name":"n","version":"v","arch":"a","scope":"user","scope_id":"501",)"
            R"("scope_label":"Alice","vendor":"V","installed_at":"2024-01-01T00:00:00Z","superseded":true,"purl":"p",)"
            R"("cpe":"c","license_spdx":"MIT","supplier":"Sup","registry_subkey":"HKLM\\x","installer":true,)"
            R"("product_code":"{GUID}","appx_package_full_name":"full","appx_package_family_name":"family",)"
            R"("appx_scope":"machine"})");
}

TEST(InventoryRecords, RowsKeepTheirOwnPurlAndCpeAndGetComputedOnesOtherwise) {
  InventoryRow r = sw_row();
  InventoryRow e = entry_of(r);
  EXPECT_EQ(e.purl, "pkg:brew/jq@1.7");
  EXPECT_EQ(e.cpe, std::nullopt);

  r.purl = "";
  r.cpe = "cpe:2.3:a:jqlang:jq:1.7:*:*:*:*:*:*:*";
  r.scope_label = " kept as is ";
  e = entry_of(r);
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
  hw.tenant.device_id = "dev";
  EXPECT_EQ(to_json(hw), R"({"kind":"disk","name":"SSD","identifier":"disk0","capacity":0,)"
                         R"("properties":{"a":{"b":"x","y":true},"m":[1.5,null],"z":1}})");
  hw.capacity.reset();
  hw.superseded = true;
  hw.vendor = "Apple";
  hw.version = "";
  EXPECT_EQ(to_json(hw), R"({"kind":"disk","name":"SSD","identifier":"disk0","vendor":"Apple","version":"",)"
                         R"("properties":{"a":{"b":"x","y":true},"m":[1.5,null],"z":1},"superseded":true})");

  PolicyRow p{.kind = "setting", .source = "mdm", .scope = "system", .identifier = "fw", .name = "Firewall"};
  EXPECT_EQ(to_json(p), R"({"kind":"setting","source":"mdm","scope":"system","identifier":"fw","name":"Firewall"})");
  p.enforced = true;
  p.category = "network";
  p.value = "on";
  p.authority = "profile";
  EXPECT_EQ(to_json(p), R"({"kind":"setting","source":"mdm","scope":"system","identifier":"fw","name":"Firewall",)"
                        R"("category":"network","value":"on","enforced":true,"authority":"profile"})");
}

class InventoryRecordsStore : public InventoryStoreTest {
 protected:
  // The one stored properties text of `table`, none for NULL.
  std::optional<std::string> stored_properties(const std::string& table) {
    auto db = connect();
    auto stmt = *db.prepare_cached("SELECT properties_json FROM " + table);
    EXPECT_TRUE(*stmt.step());
    return *stmt.column<std::optional<std::string>>(0);
  }
};

TEST_F(InventoryRecordsStore, StoredRowsTakeTheTenantAndKeepTheirProperties) {
  const TenantStamp tenant{"dev-1", "proj", std::nullopt};
  HardwareRow hw{.kind = "cpu", .name = "M1", .identifier = "cpu:0"};
  hw.properties = zorvik::Json{{"cores", 8}};
  hw.collected_at = "2024-01-01T00:00:00Z";
  hw.tenant = {"collector's own", std::nullopt, "fleet-x"};
  PolicyRow p{.kind = "k", .source = "s", .scope = "sc", .identifier = "i", .name = "n", .enforced = true};
  p.properties = zorvik::Json::array({1, 2});
  p.collected_at = "2024-01-01T00:00:00Z";

  ASSERT_TRUE(inventory_->replace_rows(std::vector<HardwareRow>{hw}, tenant));
  ASSERT_TRUE(inventory_->replace_rows(std::vector<PolicyRow>{p}, tenant));

  auto hws = *inventory_->list_rows<HardwareRow>();
  ASSERT_EQ(hws.size(), 1u);
  EXPECT_EQ(stored_properties("hw_inventory"), R"({"cores":8})");
  HardwareRow want = hw;
  want.tenant.device_id = "dev-1";
  want.tenant.project_id = "proj";
  want.tenant.fleet_id.reset();
  EXPECT_EQ(hws[0], want);

  auto ps = *inventory_->list_rows<PolicyRow>();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].properties, p.properties);
  EXPECT_TRUE(ps[0].enforced);
  EXPECT_EQ(ps[0].tenant.device_id, "dev-1");
}

TEST_F(InventoryRecordsStore, UnreadablePropertiesAreDropped) {
  const TenantStamp tenant{"d", std::nullopt, std::nullopt};
  ASSERT_TRUE(inventory_->replace_rows(std::vector<HardwareRow>{{.kind = "cpu"}}, tenant));
  EXPECT_FALSE(stored_properties("hw_inventory"));
  ASSERT_TRUE(inventory_->replace_rows(std::vector<PolicyRow>{{.kind = "k"}}, tenant));
  ASSERT_TRUE(connect().exec("UPDATE hw_inventory SET properties_json = '{not json'"));
  ASSERT_TRUE(connect().exec("UPDATE policy_inventory SET properties_json = '[1,'"));
  EXPECT_FALSE(inventory_->list_rows<HardwareRow>()->at(0).properties);
  EXPECT_FALSE(inventory_->list_rows<PolicyRow>()->at(0).properties);
}

}  // namespace
}  // namespace zorvik_agent::inventory
