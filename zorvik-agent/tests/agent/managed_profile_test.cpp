// Strict checks of managed profiles and the replication provenance stamp.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "agent/managed_profile.hpp"
#include "config/profile.hpp"
#include "managed_config/controller.hpp"
#include "security/security_policy.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent;
using zorvik_core::Profile;
using zorvik_core::runtime::Module;
using zorvik_core::runtime::ModuleFactory;
using zorvik_core::security::SecurityPolicy;

namespace {

class TestFactory : public ModuleFactory {
 public:
  explicit TestFactory(std::string refuse = {}) : refuse_(std::move(refuse)) {}
  zorvik::Result<std::unique_ptr<Module>> build(const Profile&) const override { return zorvik::fail("not used"); }
  zorvik::Status validate_managed(const Profile& p) const override {
    if (!refuse_.empty() && p.sections.contains(refuse_)) return zorvik::fail("bad " + refuse_);
    return {};
  }

 private:
  std::string refuse_;
};

ModuleRegistry test_registry() {
  return {{"service-runtime", std::make_shared<TestFactory>("service-runtime")},
          {"sqlite-replication", std::make_shared<TestFactory>()}};
}

std::string check(const std::string& json) {
  auto p = Profile::from_managed_json(json, {});
  if (!p) return "<json: " + p.error().render() + ">";
  auto st = validate_managed_profile(*p, test_registry(), SecurityPolicy{});
  return st ? "ok" : st.error().render();
}

}  // namespace

TEST(ManagedProfile, KeyChecks) {
  struct Case {
    const char* json;
    const char* result;
  } cases[] = {
      {R"({})", "ok"},
      {R"({"inventory":{"push_interval":"2h","sbom":true},"security":{}})", "ok"},
      {R"({"heartbeat":{}})", "managed profile section \"heartbeat\" is unsupported by this agent build"},
      {R"({"heartbeat":{"x":1}})", "unknown managed profile field heartbeat.x"},
      {R"({"inventory":null})", "managed section inventory must be an object"},
      {R"({"app-reporting":{"Poll_Interval":"1s"}})", "unknown managed profile field app-reporting.Poll_Interval"},
      {R"({"security":{"signed_control":{"extra":1}}})", "unknown managed profile field security.signed_control.extra"},
      {R"({"security":{"rpc":[]}})", "managed section security.rpc must be an object"},
      {R"({"ziti":{}})", "managed profile section \"ziti\" is unsupported by this agent build"},
      {R"({"ziti":{"forwards":{}}})", "managed ziti.forwards must be an array"},
      {R"({"ziti":{"forwards":[{"service":"a"},{"port":1}]}})", "unknown managed profile field ziti.forwards[1].port"},
      {R"({"rosbridge":{"publish":{"cmd_vel":{"qos":1}}}})",
       "unknown managed profile field rosbridge.publish.cmd_vel.qos"},
      {R"({"ocpp_bridge":{"ocpp":{"source_db_path":"x"}}})",
       "unknown managed profile field ocpp_bridge.ocpp.source_db_path"},
      {R"({"ocpp_bridge":{"ocpp":{"tls":{"ca":"x"}}}})", "unknown managed profile field ocpp_bridge.ocpp.tls.ca"},
      {R"({"sqlite-replication":{"table_strategies":{"t":{"mode":"x"}}}})",
       "unknown managed profile field sqlite-replication.table_strategies.t.mode"},
      {R"({"sqlite-replication":{"table_strategies":[]}})",
       "managed sqlite-replication.table_strategies must be an object"},
      {R"({"sqlite-replication":{"extra_sources":{}}})", "managed sqlite-replication.extra_sources must be an array"},
      {R"({"sqlite-replication":{"extra_sources":[{"bogus":1}]}})",
       "unknown managed profile field sqlite-replication.extra_sources[0].bogus"},
      {R"({"sqlite-replication":{"extra_sources":[{"extra_sources":[]}]}})",
       "nested managed sqlite extra_sources are unsupported"},
      {R"({"sqlite-replication":{"managed":true}})", "ok"},
      {R"({"service-runtime":{"service_name":"x"}})", "validate managed module service-runtime: bad service-runtime"},
      {R"({"security":{"signed_control":{"enabled":true}}})", "<validation error>"},
  };
  for (const auto& c : cases) {
    std::string got = check(c.json);
    if (std::string(c.result) == "<validation error>") {
      EXPECT_NE(got, "ok") << c.json;  // signed control on without a key
      continue;
    }
    EXPECT_EQ(got, c.result) << c.json;
  }
}

TEST(ManagedProfile, NonStringKeys) {
  Profile p;
  p.sections.emplace("inventory", zorvik_core::SectionValue(YAML::Load("{1: x}")));
  EXPECT_EQ(validate_managed_profile(p, test_registry(), SecurityPolicy{}).error().render(),
            "managed section inventory keys must be strings");
  Profile empty_list;
  empty_list.sections.emplace("heartbeat", zorvik_core::SectionValue(YAML::Load("{true: x}")));
  EXPECT_EQ(validate_managed_profile(empty_list, test_registry(), SecurityPolicy{}).error().render(),
            "managed section heartbeat keys must be strings");
}

TEST(ManagedProfile, StampIsIdempotentAndKeepsPlaces) {
  auto p = Profile::from_managed_json(
      R"({"sqlite-replication":{"config_generation":1,"managed":true,"extra_sources":[{"source_alias":"b"}]}})", {});
  ASSERT_TRUE(p);
  zorvik_core::managed_config::ConfigProvenance prov;
  prov.generation = 7;
  prov.policy_id = "42";
  prov.policy_revision = 3;
  ASSERT_TRUE(stamp_sqlite_provenance(p->sections, prov));
  auto emit = [&] {
    YAML::Emitter out;
    out << p->sections.at("sqlite-replication").node();
    return std::string(out.c_str());
  };
  std::string once = emit();
  ASSERT_TRUE(stamp_sqlite_provenance(p->sections, prov));
  EXPECT_EQ(emit(), once);
  const YAML::Node& s = p->sections.at("sqlite-replication").node();
  auto it = s.begin();
  EXPECT_EQ(it->first.Scalar(), "config_generation");
  EXPECT_EQ(it->second.as<uint64_t>(), 7u);
  EXPECT_EQ(s["config_policy_id"].Scalar(), "42");
  EXPECT_EQ(s["extra_sources"][0]["config_policy_revision"].as<uint64_t>(), 3u);

  auto str_extra = Profile::from_managed_json(R"({"sqlite-replication":{"extra_sources":"x"}})", {});
  ASSERT_TRUE(stamp_sqlite_provenance(str_extra->sections, prov));
  EXPECT_EQ(str_extra->sections.at("sqlite-replication").node()["config_generation"].as<uint64_t>(), 7u);
  auto bad = Profile::from_managed_json(R"({"sqlite-replication":[1]})", {});
  EXPECT_EQ(stamp_sqlite_provenance(bad->sections, prov).error().render(),
            "managed sqlite-replication section must be an object");
  auto bad_extra = Profile::from_managed_json(R"({"sqlite-replication":{"extra_sources":[1]}})", {});
  EXPECT_EQ(stamp_sqlite_provenance(bad_extra->sections, prov).error().render(),
            "managed sqlite-replication extra source must be an object");
}

TEST(ManagedProfile, ValidationChangesNothing) {
  auto p = Profile::from_managed_json(
      R"({"security":{"signed_control":{"enabled":false},"rpc":{"allowed_commands":[]}}})", {});
  ASSERT_TRUE(p);
  YAML::Emitter before;
  before << p->sections.at("security").node();
  auto st = validate_managed_profile(*p, test_registry(), SecurityPolicy{});
  ASSERT_TRUE(st) << st.error().render();
  YAML::Emitter after;
  after << p->sections.at("security").node();
  EXPECT_EQ(std::string(before.c_str()), std::string(after.c_str()));
}

// The managed configuration is neither signed nor under signed control, so it
// must not loosen a signed-control policy configured on the device.
TEST(ManagedProfile, LocalSignedControlIsNotWeakened) {
  zorvik::testing::ScopedEnv env;
  env.set("ZV_TEST_CONTROL_KEY", "local-key");
  SecurityPolicy local;
  local.signed_control.key = "local-key";
  local.signed_control.max_age = std::chrono::seconds(60);
  local.normalize();

  const std::string off =
      "security.signed_control: a managed profile may not turn off the locally configured signed control";
  const std::string other_key =
      "security.signed_control: a managed profile may not replace the locally configured signing key";
  const std::string wider =
      "security.signed_control: a managed profile may not widen the signed-control time window beyond 60s";
  struct Case {
    const char* json;
    std::string result;
  } cases[] = {
      {R"({})", off},
      {R"({"security":{}})", off},
      {R"({"security":{"signed_control":{"enabled":false}}})", off},
      {R"({"security":{"signed_control":{"enabled":false,"key":"local-key","max_age":"60s"}}})",
       "ok"},  // a key switches it on
      {R"({"security":{"signed_control":{"key":"cloud-key","max_age":"60s"}}})", other_key},
      {R"({"security":{"signed_control":{"key":"local-key"}}})", wider},  // the default window is 5m
      {R"({"security":{"signed_control":{"key":"local-key","max_age":"61s"}}})", wider},
      {R"({"security":{"signed_control":{"key":"local-key","max_age":"60s"}}})", "ok"},
      {R"({"security":{"signed_control":{"key_env":"ZV_TEST_CONTROL_KEY","max_age":"30s"}}})", "ok"},
  };
  for (const auto& c : cases) {
    auto p = Profile::from_managed_json(c.json, {});
    ASSERT_TRUE(p) << c.json;
    auto st = validate_managed_profile(*p, test_registry(), local);
    EXPECT_EQ(st ? "ok" : st.error().render(), c.result) << c.json;
  }

  // Refused as invalid configuration of the security section.
  EXPECT_EQ(zorvik_core::managed_config::classify_error_code("validate", off),
            "config.invalid.security.signed_control");

  // Without local signed control a managed profile may leave it off.
  auto plain = Profile::from_managed_json(R"({"security":{"max_payload_bytes":1024}})", {});
  EXPECT_TRUE(validate_managed_profile(*plain, test_registry(), SecurityPolicy{}));
}
