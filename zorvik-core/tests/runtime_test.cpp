// Building, starting and stopping the runtime, and the context it hands to
// modules: resolved settings, topics, policy, storage and the publish gate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "platform/platform.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/module_context.hpp"
#include "runtime/runtime.hpp"
#include "runtime/storage.hpp"
#include "security/security_policy.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"
#include "transport/guarded_transport.hpp"

using namespace zorvik_core;
using namespace zorvik_core::runtime;
using zorvik::testing::TempRoot;
namespace fs = std::filesystem;

namespace {

// What a test module saw, shared with the test after the runtime owns the module.
struct Seen {
  std::vector<std::string> calls;
  std::string status_topic;
  bool gate_paused_at_start = false;
  std::string policy_key;
  std::string profile_name;
  std::uint64_t max_payload = 0;
};

class RecordingModule : public Module {
 public:
  RecordingModule(std::string name, std::shared_ptr<Seen> seen, std::vector<std::string> deps = {},
                  bool restart = false)
      : name_(std::move(name)), seen_(std::move(seen)), deps_(std::move(deps)), restart_(restart) {}
  std::string name() const override { return name_; }
  std::vector<std::string> dependencies() const override { return deps_; }
  zorvik::Status init(ModuleContext& ctx) override {
    seen_->calls.push_back("init " + name_);
    seen_->status_topic = ctx.topic({"service", "report", "status"});
    seen_->policy_key = ctx.security().signed_control.key;
    seen_->profile_name = ctx.profile().name;
    seen_->max_payload = ctx.security().max_payload_bytes;
    return {};
  }
  zorvik::Status start(ModuleContext& ctx) override {
    seen_->calls.push_back("start " + name_);
    auto guarded = std::dynamic_pointer_cast<transport::GuardedTransport>(ctx.transport());
    seen_->gate_paused_at_start = guarded && guarded->publish_gate()->load();
    return ctx.storage()->put("b", "k", "v");
  }
  zorvik::Status stop(ModuleContext&) override {
    seen_->calls.push_back("stop " + name_);
    return {};
  }
  zorvik::Result<bool> validate_managed_profile(const Profile&, const ConfigProvenance&) override { return restart_; }
  zorvik::Result<bool> apply_managed_profile(ModuleContext&, const Profile&, const ConfigProvenance&,
                                             const DetailReporter&) override {
    return false;
  }

 private:
  std::string name_;
  std::shared_ptr<Seen> seen_;
  std::vector<std::string> deps_;
  bool restart_;
};

class Factory : public ModuleFactory {
 public:
  Factory(std::string module_name, std::shared_ptr<Seen> seen, std::vector<std::string> deps = {}, bool restart = false)
      : module_name_(std::move(module_name)), seen_(std::move(seen)), deps_(std::move(deps)), restart_(restart) {}
  zorvik::Result<std::unique_ptr<Module>> build(const Profile&) const override {
    if (module_name_.empty()) return zorvik::fail("no such hardware");
    seen_->calls.push_back("build " + module_name_);
    return std::make_unique<RecordingModule>(module_name_, seen_, deps_, restart_);
  }

 private:
  std::string module_name_;  // empty: the build fails
  std::shared_ptr<Seen> seen_;
  std::vector<std::string> deps_;
  bool restart_;
};

// A state root with a client identity under config/certs and a profile naming it.
struct Device {
  TempRoot root;
  fs::path certs = root / "config/certs";

  explicit Device(zorvik::testing::Validity validity = {}) {
    auto ca = zorvik::testing::TestCa::create();
    auto leaf = ca->issue_client("dev-1", validity);
    auto files = zorvik::testing::write_pem_files(*leaf, certs, "device");
    EXPECT_TRUE(files);
  }

  std::string connection(const std::string& extra = "") const {
    return "connection:\n"
           "  transport: memory\n"
           "  mqtt:\n"
           "    tls:\n"
           "      client_cert_path: " +
           (certs / "device.crt").string() +
           "\n"
           "      client_key_path: " +
           (certs / "device.key").string() +
           "\n"
           "  cert_renewal:\n"
           "    renew_timeout: 1s\n" +
           extra;
  }

  Profile profile(const std::string& yaml) const {
    auto p = Profile::from_yaml_text(yaml);
    EXPECT_TRUE(p) << (p ? "" : p.error().render());
    return p ? std::move(*p) : Profile{};
  }
};

}  // namespace

TEST(ModuleContextTopic, NamespacesByFirstPart) {
  RuntimeConfig config;
  config.root_topic = "zorvik/dev-1";
  Profile profile;
  security::SecurityPolicy policy;
  EventBus events;
  ModuleContext ctx(config, profile, policy, events, nullptr, nullptr);
  struct Case {
    std::vector<std::string_view> parts;
    const char* topic;
  } cases[] = {
      {{}, "zorvik/dev-1"},
      {{"heartbeat"}, "zorvik/dev-1/healthcheck"},
      {{"HEARTBEAT"}, "zorvik/dev-1/HEARTBEAT"},
      {{"ros", "x"}, "zorvik/dev-1/healthcheck/x"},
      {{"service", "report", "status"}, "zorvik/dev-1/devices/report/status"},
      {{"service", "control", "request"}, "zorvik/dev-1/devices/control/request"},
      {{"device-metadata"}, "zorvik/dev-1/devices"},
      {{"file-watcher", "a"}, "zorvik/dev-1/device-logs/a"},
      {{"network-stats"}, "zorvik/dev-1/device-logs"},
      {{"app-reporting"}, "zorvik/dev-1/device-apps"},
      {{"user-session"}, "zorvik/dev-1/user"},
      {{"ota", "request"}, "zorvik/dev-1/ota/request"},
      {{"heartbeat-x"}, "zorvik/dev-1/heartbeat-x"},
      {{"ota", "", " x "}, "zorvik/dev-1/ota// x "},
      {{""}, "zorvik/dev-1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.topic(c.parts), c.topic);
}

TEST(RuntimeBuild, FactoryFailureEndsConstructionBeforeAnyTransport) {
  Device dev;
  auto seen = std::make_shared<Seen>();
  // An unknown transport kind would fail construction on its own, so a
  // "build module" error shows that no transport was built.
  auto profile = dev.profile(dev.connection());
  profile.connection.transport = "carrier-pigeon";
  FactoryRegistry reg{{"alpha", std::make_shared<Factory>("alpha", seen)},
                      {"beta", std::make_shared<Factory>("", seen)},
                      {"gamma", std::make_shared<Factory>("gamma", seen)}};
  auto rt = Runtime::from_profile(dev.root / "config/profile.yaml", std::move(profile), reg);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().render(), "build module beta: no such hardware");
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"build alpha"}));

  auto without = dev.profile(dev.connection());
  without.connection.transport = "carrier-pigeon";
  auto refused = Runtime::from_profile({}, std::move(without), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render().find("build module"), std::string::npos) << refused.error().render();
}

TEST(RuntimeBuild, ResolvesSettingsPolicyAndModules) {
  Device dev;
  auto seen = std::make_shared<Seen>();
  FactoryRegistry reg{
      {"b-mod", std::make_shared<Factory>("b-mod", seen)},
      {"a-mod", std::make_shared<Factory>("a-mod", seen)},
      {"needs-x", std::make_shared<Factory>("needs-x", seen, std::vector<std::string>{"x"})},
      {"needs-needs-x", std::make_shared<Factory>("needs-needs-x", seen, std::vector<std::string>{"needs-x"})}};
  auto rt = Runtime::from_profile(dev.root / "config/profile.yaml",
                                  dev.profile("name: \"  \"\n" + dev.connection("  device_id: dev-1\n")), reg);
  ASSERT_TRUE(rt) << rt.error().render();
  const auto& config = rt->config();
  EXPECT_EQ(rt->profile().name, "dev-1");
  EXPECT_EQ(config.device_id, "dev-1");
  EXPECT_EQ(config.root_topic, "/zorvik/dev-1");
  EXPECT_EQ(config.connection.transport, "memory");
  EXPECT_EQ(rt->profile().connection.device_id, "dev-1");
  EXPECT_EQ(config.profile_path, dev.root / "config/profile.yaml");
  EXPECT_EQ(config.config_dir, dev.root / "config");
  EXPECT_EQ(config.data_dir, dev.root.path());
  EXPECT_EQ(config.tmp_dir, dev.root / "tmp");
  // Stranded modules, and those stranded by their removal, are dropped.
  EXPECT_EQ(config.module_names, (std::vector<std::string>{"a-mod", "b-mod"}));
  ASSERT_NE(std::dynamic_pointer_cast<transport::GuardedTransport>(config.transport), nullptr);
  EXPECT_NE(config.data_transport, nullptr);
  EXPECT_EQ(rt->platform()->config_dir(), (dev.root / "config").string());

  // No security section: the default policy, normalised.
  const auto& policy = rt->security();
  EXPECT_EQ(policy.max_payload_bytes, 131072u);
  EXPECT_EQ(policy.max_storage_bytes, 131072u);
  EXPECT_EQ(policy.max_storage_item_bytes, 16384u);
  EXPECT_EQ(policy.max_storage_bucket_items, 256u);
  EXPECT_FALSE(policy.signed_control.enabled);
  EXPECT_TRUE(rt->storage()->put("b", "k", std::string(16384, 'x')));
  EXPECT_EQ(rt->storage()->put("b", "k", std::string(16385, 'x')).error().message(), "payload exceeds security limit");
  // The client certificate is present, so renewal is on.
  EXPECT_NE(rt->certs(), nullptr);
}

TEST(RuntimeBuild, RefusalsOfThePartsItCalls) {
  Device dev;
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"platform: linux\n" + dev.connection(), "profile platform \"linux\" does not match host platform \"darwin\""},
      {"security:\n  signed_control:\n    enabled: true\n" + dev.connection(),
       "security.signed_control requires signing key or key_env"},
      {"security:\n  max_payload_bytes: lots\n" + dev.connection(), "decode profile section security"},
      {"connection:\n  transport: memory\n", "connection.mqtt.tls.client_cert_path and client_key_path are required"},
  };
  for (const auto& c : cases) {
    auto rt = Runtime::from_profile({}, dev.profile(c.yaml), {});
    ASSERT_FALSE(rt) << c.yaml;
    EXPECT_EQ(rt.error().render().rfind(c.error, 0), 0u) << rt.error().render();
  }
  auto seen = std::make_shared<Seen>();
  FactoryRegistry twins{{"one", std::make_shared<Factory>("same", seen)},
                        {"two", std::make_shared<Factory>("same", seen)}};
  auto rt = Runtime::from_profile({}, dev.profile(dev.connection()), twins);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().render(), "duplicate module \"same\"");
}

TEST(RuntimeStart, CreatesFoldersStartsModulesWithTheirContextAndStops) {
  Device dev;
  auto seen = std::make_shared<Seen>();
  FactoryRegistry reg{{"m", std::make_shared<Factory>("m", seen)}};
  auto rt = Runtime::from_profile(
      {}, dev.profile(dev.connection("  device_id: dev-1\n") + "security:\n  signed_control:\n    key: k1\n"), reg);
  ASSERT_TRUE(rt) << rt.error().render();
  EXPECT_FALSE(fs::exists(dev.root / "tmp"));
  ASSERT_TRUE(rt->start());
  EXPECT_TRUE(fs::is_directory(dev.root / "tmp"));
  EXPECT_TRUE(rt->config().transport->is_connected());
  EXPECT_EQ(seen->status_topic, "/zorvik/dev-1/devices/report/status");
  EXPECT_EQ(seen->policy_key, "k1");
  EXPECT_EQ(seen->profile_name, "dev-1");
  EXPECT_FALSE(seen->gate_paused_at_start);
  EXPECT_EQ(*rt->storage()->get("b", "k"), "v");
  ASSERT_TRUE(rt->stop());
  EXPECT_FALSE(rt->config().transport->is_connected());
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"build m", "init m", "start m", "stop m"}));
  EXPECT_FALSE(fs::exists(dev.root / "logs/operational-error.log"));
}

TEST(RuntimeStart, ExpiredCertificatePausesPublishingBeforeModulesStart) {
  Device dev(zorvik::testing::Validity::expired());
  auto seen = std::make_shared<Seen>();
  FactoryRegistry reg{{"m", std::make_shared<Factory>("m", seen)}};
  auto rt = Runtime::from_profile({}, dev.profile(dev.connection()), reg);
  ASSERT_TRUE(rt) << rt.error().render();
  ASSERT_NE(rt->certs(), nullptr);
  ASSERT_TRUE(rt->start());
  EXPECT_TRUE(seen->gate_paused_at_start);
  EXPECT_TRUE(rt->publish_gate()->load());
  auto log = zorvik::read_file(dev.root / "logs/operational-error.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("] device certificate is expired: publishing is paused until renewal succeeds. Modules still "
                      "start, so local work continues.\n"),
            std::string::npos)
      << *log;
  EXPECT_FALSE(rt->config().transport->publish("zorvik/zorvik-local/x", "y"));
  ASSERT_TRUE(rt->stop());
}

TEST(RuntimeManaged, LiveApplyReplacesTheProfileRestartKeepsIt) {
  Device dev;
  auto seen = std::make_shared<Seen>();
  ConfigProvenance provenance;
  auto build = [&](bool restart) {
    FactoryRegistry reg{{"m", std::make_shared<Factory>("m", seen, std::vector<std::string>{}, restart)}};
    auto rt = Runtime::from_profile({}, dev.profile("name: local\n" + dev.connection()), reg);
    EXPECT_TRUE(rt) << rt.error().render();
    EXPECT_TRUE(rt->start());
    return std::move(*rt);
  };
  auto candidate = dev.profile("name: managed\n" + dev.connection() + "other: {a: 1}\n");

  auto keeps = build(true);
  auto restart = keeps.apply_managed_profile(candidate, provenance, {});
  ASSERT_TRUE(restart);
  EXPECT_TRUE(*restart);
  EXPECT_EQ(keeps.profile().name, "local");
  ASSERT_TRUE(keeps.stop());

  auto live = build(false);
  auto applied = live.apply_managed_profile(candidate, provenance, {});
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(live.profile().name, "managed");
  EXPECT_TRUE(live.profile().sections.contains("other"));
  EXPECT_TRUE(live.managed_health());
  ASSERT_TRUE(live.stop());
}
