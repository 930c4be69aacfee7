// The "ota" module inside the process: its settings and topics, the start
// order's observable effects on an in-memory transport (subscriptions, the
// enumerate request, the connect hook's order), start failures, health, the
// managed-profile verdict and what stop takes down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ota_module.hpp"
#include "common/json.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "ota/engine/engine.hpp"
#include "platform/platform_host.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/module_context.hpp"
#include "runtime/storage.hpp"
#include "security/security_policy.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"
#include "testing/test_pki.hpp"
#include "transport/memory_transport.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace ota = zorvik_agent::ota;
namespace inventory = zorvik_agent::inventory;

namespace {

constexpr const char* kRoot = "/zorvik/dev-1";

// Records every call the module makes, in order.
class RecordingInventory final : public inventory::InventoryService {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  zorvik::Status health = {};

  void handle_inventory_control(const Json& body) override { note("control " + body.dump()); }
  void publish_stored_digest_on_connect() override { note("publish_stored_digest_on_connect"); }
  void reschedule_reports_for_connect() override { note("reschedule_reports_for_connect"); }
  zorvik::Status start_boot_full_push() override { return note("start_boot_full_push"), zorvik::Status{}; }
  zorvik::Status start_status_inquiry_loop() override { return note("start_status_inquiry_loop"), zorvik::Status{}; }
  zorvik::Status start_periodic_full_push_loop(std::chrono::nanoseconds, double) override {
    return note("start_periodic_full_push_loop"), zorvik::Status{};
  }
  zorvik::Status managed_health() const override { return health; }
  const zorvik_core::InventoryConfig& inventory_config() const override { return config_; }
  zorvik::Result<std::uint32_t> collect_and_publish_sbom() override { return 0u; }
  zorvik::Result<std::uint32_t> collect_and_publish_hbom() override { return 0u; }
  zorvik::Result<std::uint32_t> collect_and_publish_pbom() override { return 0u; }
  zorvik::Result<std::string> collect_and_publish_rtc_result() override { return std::string("{}"); }
  void on_post_ota_session() override { note("on_post_ota_session"); }

 private:
  void note(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  zorvik_core::InventoryConfig config_;
};

class OtaModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = must(TestCa::create("device ca"));
    auto device = must(ca.issue({.common_name = "dev-1",
                                 .usage = CertUsage::client,
                                 .organization = "org-1",
                                 .serial_number = "6f0c2a9e-5d4b-4f7e-8a31-0c9b2d7e4f10"}));
    tmp_.write("config/certs/device.crt", device.full_chain_pem());
    transport_ = std::make_shared<zorvik_core::transport::MemoryTransport>();
    ASSERT_TRUE(transport_->connect());
    config_.config_dir = tmp_ / "config";
    config_.data_dir = tmp_ / "root";
    config_.tmp_dir = tmp_ / "tmp";
    config_.device_id = "dev-1";
    config_.root_topic = kRoot;
    config_.transport = transport_;
    config_.connection.cert_dir = "certs";
    std::filesystem::create_directories(config_.data_dir);
    platform_ = zorvik_core::platform::new_host_platform(config_.config_dir, config_.data_dir, config_.tmp_dir);
  }

  void TearDown() override {
    if (module_ && module_->engine()) {
      auto ctx = context();
      (void)module_->stop(ctx);
      EXPECT_TRUE(module_->engine()->wait_quiet(30s));
    }
    // As at the agent's shutdown: the closed transport lets its handlers go.
    EXPECT_TRUE(transport_->close());
  }

  zorvik_core::ModuleContext context() {
    return zorvik_core::ModuleContext(config_, profile_, policy_, events_, storage_, platform_);
  }

  void use_profile(const std::string& yaml) { profile_ = must(zorvik_core::Profile::from_yaml_text(yaml)); }

  // Builds, initialises and starts the module; the start's result.
  zorvik::Status start(bool with_inventory = true) {
    if (with_inventory) {
      inventory_ = std::make_shared<RecordingInventory>();
      module_ =
          std::make_unique<ota::OtaModule>([inv = inventory_](const ota::InventoryServiceInputs&) { return inv; });
    } else {
      module_ = std::make_unique<ota::OtaModule>();
    }
    auto ctx = context();
    ZV_TRY(module_->init(ctx));
    return module_->start(ctx);
  }

  std::vector<std::string> subscribed() const { return transport_->subscribed_filters(); }
  bool subscribed_to(const std::string& leaf) const {
    auto all = subscribed();
    return std::find(all.begin(), all.end(), std::string(kRoot) + "/" + leaf) != all.end();
  }
  std::size_t enumerate_requests() const {
    std::size_t n = 0;
    for (const auto& m : transport_->history())
      if (m.topic == std::string(kRoot) + "/ota/request" && Json::parse(m.payload).value("kind", "") == "enumerate")
        ++n;
    return n;
  }

  TempDir tmp_;
  zorvik_core::RuntimeConfig config_;
  zorvik_core::Profile profile_ =
      must(zorvik_core::Profile::from_yaml_text("name: local\nplatform: darwin\nconnection: {}\n"));
  zorvik_core::security::SecurityPolicy policy_;
  zorvik_core::runtime::EventBus events_;
  std::shared_ptr<zorvik_core::runtime::MemoryStorage> storage_ =
      std::make_shared<zorvik_core::runtime::MemoryStorage>();
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform_;
  std::shared_ptr<zorvik_core::transport::MemoryTransport> transport_;
  std::shared_ptr<RecordingInventory> inventory_;
  std::unique_ptr<ota::OtaModule> module_;
};

TEST(OtaModuleSettings, SettleTimeFollowsTheCommitTimeout) {
  struct Case {
    std::optional<std::chrono::seconds> commit_timeout;
    std::chrono::seconds settle;
  } cases[] = {{std::nullopt, 60s}, {0s, 60s}, {20s, 5s}, {24s, 5s}, {25s, 5s}, {250s, 50s}, {1000s, 60s}};
  for (const auto& c : cases)
    EXPECT_EQ(ota::confirm_settle_time(c.commit_timeout), c.settle)
        << (c.commit_timeout ? c.commit_timeout->count() : -1);
  EXPECT_EQ(ota::fixed_ota_config().agent_version, "5.0.8");
}

TEST_F(OtaModuleTest, InitIgnoresAnOtaSectionAndBuildsTheTopicsUnderTheRoot) {
  LogFileCapture log;
  use_profile("name: local\nplatform: darwin\nconnection: {}\nota:\n  commit_timeout: 5s\n");
  ota::OtaModule module;
  auto ctx = context();
  ASSERT_TRUE(module.init(ctx));
  EXPECT_TRUE(log.has("profile section `ota` is ignored: OTA settings are no longer configurable"));
  EXPECT_FALSE(module.ota_config().commit_timeout);
  EXPECT_EQ(module.ota_topics().plan, "/zorvik/dev-1/ota/control/plan");
  EXPECT_EQ(module.ota_topics().log, "/zorvik/dev-1/ota/report/log");
  EXPECT_EQ(module.inventory_topics().control_topic, "/zorvik/dev-1/inventory/control");
  EXPECT_EQ(module.inventory_topics().policy_full_topic, "/zorvik/dev-1/inventory/report/policy-full");
}

TEST_F(OtaModuleTest, StartWithoutACertificateFolderFailsBeforeAnyHandler) {
  config_.connection.cert_dir.clear();
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().render(),
            "no cert directory configured (set connection.cert_dir or connection.mqtt.tls.client_cert_path)");
  EXPECT_TRUE(subscribed().empty());
  auto ctx = context();
  EXPECT_TRUE(module_->stop(ctx)) << "stop after a failed start stops only what the module holds";
}

TEST_F(OtaModuleTest, StartSubscribesAsksForDeploymentsAndRunsTheConnectHookInOrder) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().render();
  for (const char* leaf : {"ota/control/plan", "ota/control/url", "inventory/control", "ota/control/cancel",
                           "ota/control/release", "node/control"})
    EXPECT_TRUE(subscribed_to(leaf)) << leaf;
  // The transport was connected, so the hook ran when it was registered;
  // the workers' start asks once more. With a node dispatcher and scheduler
  // the inventory does not push on its own timer.
  EXPECT_EQ(enumerate_requests(), 2u);
  const std::vector<std::string> connect_work{"publish_stored_digest_on_connect", "reschedule_reports_for_connect"};
  auto calls = inventory_->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"publish_stored_digest_on_connect", "reschedule_reports_for_connect",
                                             "start_boot_full_push", "start_status_inquiry_loop"}));

  // A reconnect: the enumerate request, then the inventory's connect work.
  ASSERT_TRUE(transport_->connect());
  EXPECT_EQ(enumerate_requests(), 3u);
  calls = inventory_->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()), connect_work);

  // Health: the engine's first, then the inventory service's.
  auto ctx = context();
  EXPECT_TRUE(eventually([&] { return module_->managed_health(ctx).has_value(); }, 30s));
  inventory_->health = zorvik::fail("inventory is behind");
  auto health = module_->managed_health(ctx);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().render(), "inventory is behind");
}

TEST_F(OtaModuleTest, WithoutAnInventoryServiceTheRestStillRuns) {
  auto started = start(false);
  ASSERT_TRUE(started) << started.error().render();
  EXPECT_FALSE(subscribed_to("inventory/control"));
  EXPECT_TRUE(subscribed_to("ota/control/plan"));
  EXPECT_TRUE(subscribed_to("node/control"));
  auto ctx = context();
  EXPECT_TRUE(eventually([&] { return module_->managed_health(ctx).has_value(); }, 30s));
}

TEST_F(OtaModuleTest, StopRemovesOnlyPlanUrlAndInventoryControl) {
  ASSERT_TRUE(start());
  auto ctx = context();
  ASSERT_TRUE(module_->stop(ctx));
  EXPECT_FALSE(subscribed_to("ota/control/plan"));
  EXPECT_FALSE(subscribed_to("ota/control/url"));
  EXPECT_FALSE(subscribed_to("inventory/control"));
  for (const char* leaf : {"ota/control/cancel", "ota/control/release", "node/control"})
    EXPECT_TRUE(subscribed_to(leaf)) << leaf;
  EXPECT_TRUE(module_->engine()->wait_quiet(30s));
}

TEST_F(OtaModuleTest, AManagedCandidateNeedsARestartOnlyWhenItsInventorySettingsDiffer) {
  use_profile("name: local\nplatform: darwin\nconnection: {}\ninventory:\n  push_interval: 3h\n");
  ota::OtaModule module;
  auto ctx = context();
  ASSERT_TRUE(module.init(ctx));
  zorvik_core::runtime::ConfigProvenance provenance;
  struct Case {
    const char* yaml;
    bool changed;
  } cases[] = {
      {"name: m\nplatform: darwin\nconnection: {}\ninventory:\n  push_interval: 3h\n", false},
      {"name: m\nplatform: darwin\nconnection: {}\ninventory:\n  push_interval: 4h\n", true},
      {"name: m\nplatform: darwin\nconnection: {}\ninventory:\n  push_interval: 3h\n  hbom: false\n", true},
  };
  for (const auto& c : cases) {
    auto verdict = module.validate_managed_profile(must(zorvik_core::Profile::from_yaml_text(c.yaml)), provenance);
    ASSERT_TRUE(verdict) << c.yaml << verdict.error().render();
    EXPECT_EQ(*verdict, c.changed) << c.yaml;
  }
  // Taken live exactly when no restart is needed.
  auto applied = module.apply_managed_profile(ctx, must(zorvik_core::Profile::from_yaml_text(cases[0].yaml)),
                                              provenance, [](const auto&) {});
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  auto bad = module.validate_managed_profile(
      must(zorvik_core::Profile::from_yaml_text(
          "name: m\nplatform: darwin\nconnection: {}\ninventory:\n  push_interval: [1]\n")),
      provenance);
  EXPECT_FALSE(bad);
}

}  // namespace
