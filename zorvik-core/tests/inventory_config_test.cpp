// Inventory settings: decoding, clamps, the environment override, advisory texts.
#include <gtest/gtest.h>

#include "config/inventory_config.hpp"
#include "config/profile_sections.hpp"
#include "testing/env.hpp"

using namespace zorvik_core;
using namespace std::chrono;
using zorvik::testing::ScopedEnv;

namespace {
InventoryConfig decode(const std::string& yaml_text) {
  auto p = Profile::from_yaml_text("connection: {}\ninventory:\n" + yaml_text);
  EXPECT_TRUE(p) << p.error().render();
  auto c = p->decode_section<InventoryConfig>("inventory");
  EXPECT_TRUE(c) << c.error().render();
  return **c;
}
}  // namespace

TEST(InventoryConfig, ClampsAndWarnings) {
  ScopedEnv e;
  e.unset("ZORVIK_INVENTORY_PUSH_INTERVAL");
  struct Case {
    std::string yaml;
    std::vector<std::string> warnings;
    nanoseconds push, hbom;
    double jitter;
  } cases[] = {
      {"  push_interval: 60s\n",
       {"inventory.push_interval (60s) is below the minimum (120s) — the agent clamps up to the minimum at runtime "
        "rather than hammering the broker with a full report on every tick"},
       seconds(120), seconds(86400), 0.1},
      {"  push_interval: 120s\n", {}, seconds(120), seconds(86400), 0.1},
      {"  hbom_interval: 0\n",
       {"inventory.hbom_interval (0ns) is below the minimum (120s) — the agent clamps up to the minimum at runtime"},
       seconds(7200), seconds(120), 0.1},
      {"  jitter_pct: 0\n",
       {"inventory.jitter_pct (0) must be greater than 0 — a fleet that boots together would stay permanently "
        "synchronized; the agent falls back to the default (0.1) at runtime"},
       seconds(7200), seconds(86400), 0.1},
      {"  jitter_pct: 0.005\n",
       {"inventory.jitter_pct (0.005) is below the minimum (0.01) — the agent clamps up to the minimum at runtime"},
       seconds(7200), seconds(86400), 0.01},
      {"  jitter_pct: 5\n", {}, seconds(7200), seconds(86400), 5.0},
      {"  jitter_pct: -1\n",
       {"inventory.jitter_pct (-1) must be greater than 0 — a fleet that boots together would stay permanently "
        "synchronized; the agent falls back to the default (0.1) at runtime"},
       seconds(7200), seconds(86400), 0.1},
      {"  jitter_pct: .nan\n", {}, seconds(7200), seconds(86400), 0.1},
      {"  disabled_sources: [brew, Brew]\n",
       {"inventory.disabled_sources: unknown source \"Brew\" — nothing is skipped for it"}, seconds(7200),
       seconds(86400), 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = decode(c.yaml);
    EXPECT_EQ(cfg.validate_warnings(), c.warnings);
    cfg.normalize();
    EXPECT_EQ(*cfg.push_interval, c.push);
    EXPECT_EQ(*cfg.hbom_interval, c.hbom);
    EXPECT_EQ(*cfg.pbom_interval, seconds(1800));
    EXPECT_DOUBLE_EQ(*cfg.jitter_pct, c.jitter);
  }
  InventoryConfig frac;
  frac.push_interval = milliseconds(120500);
  frac.normalize_managed();
  EXPECT_EQ(*frac.push_interval, milliseconds(120500));
}

TEST(InventoryConfig, EnvironmentOverrideOnlyWhereAsked) {
  ScopedEnv e;
  e.set("ZORVIK_INVENTORY_PUSH_INTERVAL", "10m");
  auto cfg = decode("  push_interval: 2h\n");
  auto managed = cfg.clone();
  cfg.normalize();
  EXPECT_EQ(*cfg.push_interval, minutes(10));
  managed.normalize_managed();
  EXPECT_EQ(*managed.push_interval, hours(2));
  e.set("ZORVIK_INVENTORY_PUSH_INTERVAL", "30s");
  auto w = decode("  push_interval: 2h\n").validate_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("(30s)"), std::string::npos);
  e.set("ZORVIK_INVENTORY_PUSH_INTERVAL", "soon");  // does not parse: ignored
  auto untrimmed = decode("  push_interval: 2h\n");
  untrimmed.normalize();
  EXPECT_EQ(*untrimmed.push_interval, hours(2));
}

TEST(InventoryConfig, QuestionsAndManagedCheck) {
  auto cfg = decode("  sbom: false\n  disabled_sources: [brew]\n  receipts: Required\n");
  EXPECT_FALSE(cfg.domain_enabled("sbom"));
  EXPECT_TRUE(cfg.domain_enabled("hbom"));
  EXPECT_TRUE(cfg.domain_enabled("network"));
  EXPECT_FALSE(cfg.domain_interval("network"));
  EXPECT_EQ(*cfg.domain_interval("pbom"), seconds(1800));
  EXPECT_FALSE(cfg.source_enabled("brew"));
  EXPECT_TRUE(cfg.source_enabled("pip"));
  EXPECT_EQ(cfg.receipts_mode(), ReceiptsMode::Default);
  EXPECT_EQ(decode("  receipts: required\n").receipts_mode(), ReceiptsMode::Required);
  EXPECT_EQ(decode("  receipts: \"off\"\n").receipts_mode(), ReceiptsMode::Off);

  EXPECT_TRUE(decode("  sbom: true\n").validate_managed());
  EXPECT_EQ(decode("  appx_windows_timeout_secs: 0\n  windows_policy_timeout_secs: 0\n").validate_managed().error().render(),
            "inventory.appx_windows_timeout_secs must be greater than zero");
  EXPECT_EQ(decode("  appx_windows_timeout_secs: 5\n  windows_policy_timeout_secs: 0\n").validate_managed().error().render(),
            "inventory.windows_policy_timeout_secs must be greater than zero");

  auto p = Profile::from_yaml_text("connection: {}\ninventory: {windows_cim_timeout_secs: -1}\n");
  ASSERT_TRUE(p);
  auto bad = p->decode_section<InventoryConfig>("inventory");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().causes()[0].starts_with("field windows_cim_timeout_secs: ")) << bad.error().render();
}

TEST(InventoryConfig, PlainNumbers) {
  EXPECT_EQ(format_plain_number(0), "0");
  EXPECT_EQ(format_plain_number(-1), "-1");
  EXPECT_EQ(format_plain_number(0.005), "0.005");
  EXPECT_EQ(format_plain_number(1e-7), "0.0000001");
  EXPECT_EQ(format_plain_number(1e21), "1000000000000000000000");
  EXPECT_EQ(format_plain_number(2.5), "2.5");
}
