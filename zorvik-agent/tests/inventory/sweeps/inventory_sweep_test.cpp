// The inventory sweeps over a real state.db: the software sweep's collector
// table (disabled sources, failures, the deadline, duplicate keys), the
// capability rows, the hardware sweep's stale public address, the disabled
// domains, and the collectors' settings lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "inventory/application_env.hpp"
#include "inventory/collectors/collectors.hpp"
#include "inventory/service.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "managed_config/permits.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_agent::testing;
using zorvik::Json;
using zorvik::testing::must;

// A collector that stores `rows` under `source` and notes that it ran.
inv::CollectorEntry storing(const std::string& source, std::vector<store::InventoryRow> rows,
                            std::vector<std::string>& ran) {
  return {source, [source, rows, &ran](store::InventoryStore& s, const store::TenantStamp& tenant, std::string_view,
                                       inv::Deadline, const inv::CollectorInputs&) {
            ran.push_back(source);
            return inv::store_source_rows(s, source, rows, tenant);
          }};
}

TEST_F(InventoryServiceTest, DisabledSourcesAreClearedBeforeAnyCollectorAndTheRestRunInTableOrder) {
  ASSERT_TRUE(store_->replace_rows_of(
      zorvik_agent::inventory::store::RowsOf::source, {"cargo"},
      std::vector<zorvik_agent::inventory::store::InventoryRow>{sw_row("cargo", "serde")}, kDevice));
  ASSERT_TRUE(store_->replace_rows_of(
      zorvik_agent::inventory::store::RowsOf::source, {"npm"},
      std::vector<zorvik_agent::inventory::store::InventoryRow>{sw_row("npm", "left-pad")}, kDevice));
  std::vector<std::string> ran;
  bool cleared_when_first_ran = false;
  std::vector<inv::CollectorEntry> table = {
      {"pip",
       [&](store::InventoryStore& s, const store::TenantStamp& t, std::string_view, inv::Deadline,
           const inv::CollectorInputs&) {
         cleared_when_first_ran = rows_of("cargo").empty() && rows_of("npm").empty();
         ran.push_back("pip");
         return inv::store_source_rows(s, "pip", {sw_row("pip", "requests")}, t);
       }},
      storing("npm", {sw_row("npm", "react")}, ran),
      storing("gem", {sw_row("gem", "rails")}, ran),
      storing("cargo", {sw_row("cargo", "tokio")}, ran),
      storing("maven", {sw_row("maven", "junit")}, ran),
  };
  zorvik_core::InventoryConfig config;
  config.disabled_sources = {"cargo", "npm"};
  auto service = make(config, table_options(table));

  auto report = service->collect_and_update_digest();
  ASSERT_TRUE(report) << report.error().render();
  EXPECT_TRUE(cleared_when_first_ran);
  EXPECT_EQ(ran, (std::vector<std::string>{"pip", "gem", "maven"}));
  EXPECT_TRUE(rows_of("cargo").empty());
  EXPECT_TRUE(rows_of("npm").empty());
  EXPECT_EQ(report->entry_count, 3);
}

TEST_F(InventoryServiceTest, AFailingCollectorKeepsItsRowsWarnsOnStandardErrorAndTheDigestIsRecomputed) {
  ASSERT_TRUE(store_->replace_rows_of(
      zorvik_agent::inventory::store::RowsOf::source, {"gem"},
      std::vector<zorvik_agent::inventory::store::InventoryRow>{sw_row("gem", "rails"), sw_row("gem", "rake")},
      kDevice));
  std::vector<std::string> ran;
  std::vector<inv::CollectorEntry> table = {
      {"gem",
       [](store::InventoryStore&, const store::TenantStamp&, std::string_view, inv::Deadline,
          const inv::CollectorInputs&) -> zorvik::Status { return zorvik::fail("gem list exited 1"); }},
      storing("pip", {sw_row("pip", "requests")}, ran),
  };
  auto service = make({}, table_options(table));

  ::testing::internal::CaptureStderr();
  auto report = service->collect_and_update_digest();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().render();
  EXPECT_NE(err.find("WARN: inventory collector 'gem' failed: gem list exited 1\n"), std::string::npos) << err;
  EXPECT_EQ(ran, std::vector<std::string>{"pip"});
  EXPECT_EQ(rows_of("gem").size(), 2u);

  // The digest covers every stored row, the failed source's kept rows included.
  const auto rows = must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>());
  EXPECT_EQ(report->entry_count, 3);
  EXPECT_EQ(report->digest, inv::digest_hex(rows));
  const auto meta = must(store_->load_meta<zorvik_agent::inventory::store::InventoryRow>());
  EXPECT_EQ(meta.digest, report->digest);
  EXPECT_EQ(meta.last_collected_at, report->collected_at);
  EXPECT_EQ(meta.device_id, "dev-1");
}

TEST_F(InventoryServiceTest, TheDeadlineSkipsTheCollectorsNotYetStarted) {
  zorvik::testing::LogFileCapture log;
  std::atomic<int> ticks{0};
  inv::ServiceOptions options;
  // Each reading of the monotonic clock is a day later than the one before.
  options.clock.monotonic = [&] { return std::chrono::steady_clock::time_point{} + 86400s * ticks++; };
  std::vector<std::string> ran;
  options.table = std::vector<inv::CollectorEntry>{storing("pip", {}, ran), storing("gem", {}, ran)};
  auto service = make({}, options);
  ASSERT_TRUE(service->collect_and_update_digest());
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log.has("inventory sweep hit its deadline; remaining collectors skipped this round"));
  EXPECT_TRUE(log.has("skipped_from=pip"));
}

TEST_F(InventoryServiceTest, ADisabledDomainCollectsStoresAndQueuesNothing) {
  struct Case {
    const char* domain;
    std::function<void(zorvik_core::InventoryConfig&)> disable;
  } cases[] = {{"sbom", [](auto& c) { c.sbom = false; }},
               {"hbom", [](auto& c) { c.hbom = false; }},
               {"pbom", [](auto& c) { c.pbom = false; }}};
  for (const auto& c : cases) {
    zorvik_core::InventoryConfig config;
    c.disable(config);
    auto service = make(config);
    const std::string domain = c.domain;
    auto got = domain == "sbom"   ? service->collect_and_publish_sbom()
               : domain == "hbom" ? service->collect_and_publish_hbom()
                                  : service->collect_and_publish_pbom();
    ASSERT_FALSE(got) << domain;
    EXPECT_EQ(got.error().render(), domain + " collection disabled by profile (inventory." + domain + ": false)");
  }
  EXPECT_TRUE(must(store_->outbox()->outbox_drain_due(100)).empty());
  EXPECT_TRUE(must(store_->load_meta<zorvik_agent::inventory::store::InventoryRow>()).digest.empty());
}

TEST_F(InventoryServiceTest, RowsSharingAStoredKeyKeepTheFirst) {
  auto first = sw_row("pip", "requests");
  first.vendor = "first";
  auto second = sw_row("pip", "requests");
  second.vendor = "second";
  ASSERT_TRUE(inv::store_source_rows(*store_, "pip", {first, second, sw_row("pip", "six")}, {"dev-1", "p", "f"}));
  const auto rows = rows_of("pip");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "requests");
  EXPECT_EQ(rows[0].vendor, "first");
  EXPECT_EQ(rows[0].tenant.project_id, "p");
  EXPECT_EQ(rows[0].tenant.fleet_id, "f");
}

TEST_F(InventoryServiceTest, CapabilitiesListModuleFilesAndCachedModulesBeforeTheBuiltIns) {
  const auto exe = dir_ / "exe";
  dir_.write("exe/modules/alpha", "#!/bin/sh\n");
  dir_.write("exe/modules/beta", "#!/bin/sh\n");
  std::filesystem::create_directories(exe / "modules" / "gamma");
  // The module cache lists "beta" version 7.
  const inv::CachedUpdateModules cached = [] {
    return zorvik::Result<std::vector<std::pair<std::string, std::int32_t>>>({{"beta", 7}});
  };
  ASSERT_TRUE(store_->replace_rows_of(
      zorvik_agent::inventory::store::RowsOf::kind, {"agent_capability"},
      std::vector<zorvik_agent::inventory::store::InventoryRow>{inv::collectors::capability_row("old", "", "t")},
      kDevice));

  ASSERT_TRUE(inv::collect_capabilities_live(*store_, {"dev-1", "p1", std::nullopt}, "2026-01-01T00:00:00Z", {},
                                             inv::CollectorInputs{exe, cached}));
  std::vector<std::string> got;
  for (const auto& r : must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>())) {
    EXPECT_EQ(r.kind, "agent_capability");
    EXPECT_EQ(r.source, "zorvik");
    EXPECT_EQ(r.collected_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(r.tenant.project_id, "p1");
    got.push_back(r.name + "=" + r.version);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"module:alpha=1", "module:beta=7",
                                           "node_invoke=", "place_file=", "run_process=", "update_module="}));

  // Without a modules folder only the built-ins remain.
  ASSERT_TRUE(
      inv::collect_capabilities_live(*store_, kDevice, "t", {}, inv::CollectorInputs{dir_ / "elsewhere", cached}));
  EXPECT_EQ(must(store_->list_rows<zorvik_agent::inventory::store::InventoryRow>()).size(),
            5u);  // the cached module stays listed
}

TEST_F(InventoryServiceTest, ThePublicAddressOutlivesASweepThatDidNotLearnItMarkedStale) {
  std::optional<inv::HardwareRow> answer;
  inv::ServiceOptions options;
  options.hardware.public_ip = [&](std::string_view, inv::Deadline) { return answer; };
  auto service = make({}, options);

  // The first sweep without an answer has nothing to carry over.
  ASSERT_TRUE(service->collect_and_update_hw_digest());
  EXPECT_TRUE(must(store_->list_rows<zorvik_agent::inventory::store::HardwareRow>()).empty());

  inv::HardwareRow ip;
  ip.kind = "network_interface";
  ip.name = "Public IP";
  ip.identifier = "public-ip";
  ip.version = "203.0.113.7";
  ip.properties = Json{{"source", "stun"}, {"ip_addresses", {"203.0.113.7"}}};
  answer = ip;
  ASSERT_TRUE(service->collect_and_update_hw_digest());
  answer.reset();
  auto report = service->collect_and_update_hw_digest();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->entry_count, 1);
  const auto rows = must(store_->list_rows<zorvik_agent::inventory::store::HardwareRow>());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, "203.0.113.7");
  EXPECT_EQ(*rows[0].properties, (Json{{"source", "stun"}, {"ip_addresses", {"203.0.113.7"}}, {"stale", true}}));
}

TEST(InventoryApplicationEnv, AManagedRuntimeAnswersOnlyFromTheManagedSettings) {
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_SBOM_SCAN_ROOTS", "/from/env").set("HOME", "/home/me");
  EXPECT_EQ(inv::application_env("ZORVIK_SBOM_SCAN_ROOTS"), "/from/env");
  EXPECT_EQ(inv::application_env("HOME"), "/home/me");

  zorvik_core::InventoryConfig managed;
  managed.sbom_scan_roots = {"/Users/a/src", "/opt/work"};
  managed.sbom_claude_root = "/Users/a/.claude";
  managed.windows_cim_timeout_secs = 45;
  inv::install_managed_config(managed);
  zorvik_core::managed_config::set_managed_runtime(true);
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {{"ZORVIK_SBOM_SCAN_ROOTS", "/Users/a/src:/opt/work"},
               {"ZORVIK_SBOM_CLAUDE_ROOT", "/Users/a/.claude"},
               {"ZORVIK_SBOM_WIN_CIM_TIMEOUT_SECS", "45"},
               {"ZORVIK_SBOM_MAVEN_ROOTS", std::nullopt},  // an empty list
               {"ZORVIK_PUBLIC_IP_STUN", std::nullopt},    // unset
               {"HOME", std::nullopt}};                    // outside the table, though set
  for (const auto& c : cases) EXPECT_EQ(inv::application_env(c.name), c.value) << c.name;
  zorvik_core::managed_config::set_managed_runtime(false);
  inv::install_managed_config({});
}

}  // namespace
