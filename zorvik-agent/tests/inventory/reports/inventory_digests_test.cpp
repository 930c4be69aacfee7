// Canonical inventory digests, digest reports and row identifiers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "inventory/reports/digests.hpp"
#include "support/inventory_store_fixture.hpp"

namespace zorvik_agent::inventory {
namespace {

using zorvik_agent::testing::InventoryStoreTest;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string US = "\x1f";

std::string joined(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? US : "") + fields[i];
  return out;
}

TEST(InventoryDigests, EmptyInventoriesHashTheEmptyText) {
  EXPECT_EQ(digest_hex(std::vector<InventoryRow>{}), kEmptySha);
  EXPECT_EQ(digest_hex(std::vector<HardwareRow>{}), kEmptySha);
  EXPECT_EQ(digest_hex(std::vector<PolicyRow>{}), kEmptySha);
}

TEST(InventoryDigests, HardwareLinesAndDigest) {
  HardwareRow cpu{.kind = "cpu", .name = "Apple M1", .identifier = "cpu:0", .vendor = "Apple"};
  HardwareRow mem{.kind = "memory_module", .name = "System Memory", .identifier = "memory/system"};
  mem.capacity = 17179869184;
  mem.properties = zorvik::Json{{"not", "in the line"}};
  mem.collected_at = "also not";
  EXPECT_EQ(digest_line(cpu), joined({"cpu", "cpu:0", "Apple M1", "Apple", "", "", ""}));
  EXPECT_EQ(digest_line(mem), joined({"memory_module", "memory/system", "System Memory", "", "", "", "17179869184"}));
  std::vector<HardwareRow> rows{mem, cpu};
  EXPECT_EQ(digest_hex(rows), "240d1e5c3c371f3ff30331663418f7dc15f1eb8642d91b6b996e37dc2c988f82");

  cpu.superseded = true;
  EXPECT_EQ(digest_line(cpu), joined({"cpu", "cpu:0", "Apple M1", "Apple", "", "", "", "1"}));
  std::vector<HardwareRow> one{cpu};
  EXPECT_EQ(digest_hex(one), "2fd81defe4b7f6cdee31d323b8797c85386dfaa647a8bb3cf7861b0ccb93ec8a");

  HardwareRow neg{.kind = "x", .name = "n", .identifier = "i", .capacity = -5};
  EXPECT_EQ(digest_line(neg), joined({"x", "i", "n", "", "", "", "-5"}));
}

TEST(InventoryDigests, PolicyLine) {
  PolicyRow p{.kind = "k", .source = "s", .scope = "sc", .identifier = "i", .name = "n", .value = "v"};
  EXPECT_EQ(digest_line(p), joined({"k", "s", "sc", "i", "n", "", "v", "0", ""}));
  p.enforced = true;
  p.superseded = true;
  p.authority = "a";
  EXPECT_EQ(digest_line(p), joined({"k", "s", "sc", "i", "n", "", "v", "1", "a", "1"}));
}

InventoryRow sw(std::string name) {
  InventoryRow r;
  r.kind = "application";
  r.source = "pip";
  r.name = std::move(name);
  r.version = "1.0";
  r.arch = "x86_64";
  r.installed_at = "not in the line";
  r.scope_label = "nor this";
  return r;
}

// The software line as the rules build it, with the given purl and CPE.
std::string sw_line(const InventoryRow& r, const std::string& purl, const std::string& cpe,
                    const std::string& installer) {
  return joined({r.kind, r.source, r.name, r.arch, r.version, r.vendor.value_or(""), purl, cpe, r.scope, r.scope_id,
                 r.product_code.value_or(""), r.registry_subkey.value_or(""), installer,
                 r.appx_package_full_name.value_or(""), r.appx_package_family_name.value_or(""),
                 r.appx_scope.value_or(""), r.supplier.value_or(""), r.license_spdx.value_or("")}) +
         (r.superseded ? US + "1" : "");
}

TEST(InventoryDigests, SoftwareLinesSortBytewiseWithTheSupersededSuffixAfterItsPrefix) {
  InventoryRow a = sw("a");
  InventoryRow a_old = a;
  a_old.superseded = true;
  InventoryRow b = sw("b");
  b.installer = false;
  b.supplier = "S";
  b.license_spdx = "MIT";
  InventoryRow b_absent = sw("b");
  InventoryRow high = sw("\xC3\xA9");  // é sorts after every ASCII name
  high.cpe = "own-cpe";

  std::vector<InventoryRow> rows{high, a_old, b, a};
  std::string expected_text = sw_line(a, "pkg:pypi/a@1.0", "", "") + "\n" + sw_line(a_old, "pkg:pypi/a@1.0", "", "") +
                              "\n" + sw_line(b, "pkg:pypi/b@1.0", "", "0") + "\n" +
                              sw_line(high, "pkg:pypi/\xC3\xA9@1.0", "own-cpe", "");
  EXPECT_EQ(digest_hex(rows), zorvik::sha256_hex(expected_text));

  // An absent installer and a false one give different digests.
  b_absent.supplier = "S";
  b_absent.license_spdx = "MIT";
  std::vector<InventoryRow> with_false{b}, with_absent{b_absent};
  EXPECT_EQ(digest_hex(with_absent), zorvik::sha256_hex(sw_line(b_absent, "pkg:pypi/b@1.0", "", "")));
  EXPECT_NE(digest_hex(with_false), digest_hex(with_absent));

  std::vector<InventoryRow> entries;
  for (const auto& r : rows) entries.push_back(entry_of(r));
  EXPECT_EQ(entries_digest_hex(entries), digest_hex(rows));
}

TEST(InventoryDigests, NormalizeIdentifier) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(normalize_identifier(O(" serial-1\t"), "disk", O("x")), "serial-1");
  EXPECT_EQ(normalize_identifier(O("\xE3\x80\x80"), "disk", O(" disk0 ")), "disk/disk0");
  EXPECT_EQ(normalize_identifier(std::nullopt, "disk", O("  ")), "disk");
  EXPECT_EQ(normalize_identifier(std::nullopt, " disk ", std::nullopt), " disk ");
}

class InventoryDigestReport : public InventoryStoreTest {};

TEST_F(InventoryDigestReport, IsQueuedOnItsTopicWithEveryMember) {
  DigestReport r{std::string(64, 'a'), 3, 7, "2024-05-01T10:00:00Z"};
  EXPECT_EQ(encode_digest_report(r), R"({"digest":")" + std::string(64, 'a') +
                                         R"(","entry_count":3,"report_seq":7,"collected_at":"2024-05-01T10:00:00Z"})");
  const TenantStamp tenant{"dev", "p", "f"};
  ASSERT_TRUE(enqueue_digest_report(*inventory_, tenant, "root/inventory/report/hw-digest", r));
  auto rows = *outbox_->outbox_drain_due(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, "root/inventory/report/hw-digest");
  EXPECT_EQ(rows[0].payload, encode_digest_report(r));
  EXPECT_EQ(rows[0].device_id, "dev");
  EXPECT_EQ(rows[0].fleet_id, "f");
  EXPECT_FALSE(rows[0].deployment_id);
  EXPECT_FALSE(rows[0].terminal);
}

}  // namespace
}  // namespace zorvik_agent::inventory
