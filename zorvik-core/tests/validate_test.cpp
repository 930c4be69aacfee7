// `--validate`: the report a profile gets without anything starting.
#include <gtest/gtest.h>

#include "runtime/validate.hpp"
#include "testing/env.hpp"

using namespace zorvik_core;
using namespace zorvik_core::validate;
using runtime::Module;
using runtime::ModuleFactory;

namespace {

class TestModule : public Module {
 public:
  TestModule(std::string name, std::vector<std::string> deps) : name_(std::move(name)), deps_(std::move(deps)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> dependencies() const override { return deps_; }
  zorvik::Status init(ModuleContext&) override { return {}; }
  zorvik::Status start(ModuleContext&) override { return {}; }
  zorvik::Status stop(ModuleContext&) override { return {}; }

 private:
  std::string name_;
  std::vector<std::string> deps_;
};

class TestFactory : public ModuleFactory {
 public:
  TestFactory(std::string name, std::vector<std::string> deps = {}, bool fails = false, bool init_fails = false)
      : name_(std::move(name)), deps_(std::move(deps)), fails_(fails), init_fails_(init_fails) {}
  zorvik::Result<std::unique_ptr<Module>> build(const Profile&) const override {
    if (fails_) return zorvik::fail(zorvik::Error("no hardware").caused_by("detail"));
    return std::make_unique<TestModule>(name_, deps_);
  }
  // Builds fine but refuses what its init would read, as rtc's modules do
  // with the one section they share.
  zorvik::Status decode_init_sections(const Profile&) const override {
    if (init_fails_) return zorvik::fail(zorvik::Error("decode profile section shared").caused_by("field x"));
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string> deps_;
  bool fails_;
  bool init_fails_;
};

Profile profile(const std::string& yaml) {
  auto p = Profile::from_yaml_text("connection: {}\n" + yaml);
  EXPECT_TRUE(p) << p.error().render();
  return *p;
}

const Config kConfig{"dev-1", "zorvik/dev-1", "", "", "", ""};

}  // namespace

TEST(Validate, EarlyStops) {
  runtime::FactoryRegistry none;
  auto bad = profile("modules: {}\nsecurity: {signed_control: {enabled: true}}\n");
  auto r = validate_config({"dev", "", "", "", "", ""}, bad, none);
  EXPECT_EQ(r.errors, std::vector<std::string>{"config: root topic is required"});
  EXPECT_TRUE(r.warnings.empty());
  r = validate_config({"", "t", "", "", "", ""}, bad, none);
  EXPECT_EQ(r.errors, std::vector<std::string>{"config: device id is required"});
  r = validate_config(kConfig, bad, none);
  EXPECT_EQ(r.errors, std::vector<std::string>{"security: security.signed_control requires signing key or key_env"});
  EXPECT_TRUE(r.warnings.empty());
  r = validate_config(kConfig, profile("security: {max_payload_bytes: lots}\n"), none);
  EXPECT_EQ(r.errors, std::vector<std::string>{"security: decode profile section security"});
}

TEST(Validate, WarningsAndModules) {
  runtime::FactoryRegistry reg = {
      {"ota", std::make_shared<TestFactory>("ota")},
      {"needs-missing", std::make_shared<TestFactory>("needs-missing", std::vector<std::string>{"absent"})},
      {"chained", std::make_shared<TestFactory>("chained", std::vector<std::string>{"needs-missing"})},
      {"broken", std::make_shared<TestFactory>("broken", std::vector<std::string>{}, true)},
      {"alias", std::make_shared<TestFactory>("other-name")},
      {"shared", std::make_shared<TestFactory>("shared", std::vector<std::string>{}, false, true)},
      {"shared-alias", std::make_shared<TestFactory>("shared-alias", std::vector<std::string>{}, false, true)},
  };
  auto p = profile(
      "platform: linux\n"
      "modules: []\n"
      "security: {capabilities: [x]}\n"
      "ota: {}\n"
      "inventory: {push_interval: 60s}\n"
      "otaa: {}\n"
      "ztna: {}\n"
      "ziti: {}\n"
      "alias: {}\n"
      "broken: {}\n"
      "other-name: {}\n"
      "shared: {x: 1}\n");
  auto r = validate_config(kConfig, p, reg);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"registry key \"alias\" produces module with Name()=\"other-name\"",
                                                "module \"broken\" failed to build: no hardware",
                                                "decode profile section shared: field x"}));
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "`modules` section is ignored — every module compiled into this binary starts. Remove it.",
                "`security.capabilities` is ignored — every running module accepts its control messages. Remove it.",
                "`ota` section is ignored — OTA settings are no longer configurable. Remove it.",
                "inventory: inventory.push_interval (60s) is below the minimum (120s) — the agent clamps up to the "
                "minimum at runtime rather than hammering the broker with a full report on every tick",
                "module \"chained\" will not start: a module it depends on is not compiled into this build",
                "module \"needs-missing\" will not start: a module it depends on is not compiled into this build",
                "config section \"otaa\" has no matching loaded module (typo or stale config?)",
                "config section \"other-name\" has no matching loaded module (typo or stale config?)",
                "profile targets platform \"linux\" but host is \"darwin\"",
            }));
}

TEST(Validate, CleanProfile) {
  runtime::FactoryRegistry reg = {{"service-runtime", std::make_shared<TestFactory>("service-runtime")}};
  auto r = validate_config(kConfig, profile("platform: darwin\nservice-runtime: {}\n"), reg);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
  auto bad_inventory = validate_config(kConfig, profile("inventory: {push_interval: []}\n"), reg);
  EXPECT_EQ(bad_inventory.errors, std::vector<std::string>{"inventory: decode profile section inventory"});
}
