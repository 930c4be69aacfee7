#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "runtime/lifecycle.hpp"

using namespace zorvik_core::runtime;
using zorvik_core::ModuleContext;
using zorvik_core::Profile;

namespace {

// The manager only hands the context through to modules, which here ignore it.
ModuleContext& some_context() {
  alignas(std::max_align_t) static unsigned char storage[64];
  return *reinterpret_cast<ModuleContext*>(storage);
}
const Profile& some_profile() {
  static const Profile profile;
  return profile;
}

struct Script {
  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;  // "start:b" -> error text
  std::map<std::string, bool> answer;       // "validate:b" -> restart flag
};

class ScriptedModule : public Module {
 public:
  ScriptedModule(std::string name, Script& s, std::vector<std::string> deps = {})
      : name_(std::move(name)), s_(s), deps_(std::move(deps)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> dependencies() const override { return deps_; }
  zorvik::Status init(ModuleContext&) override { return step("init"); }
  zorvik::Status start(ModuleContext&) override { return step("start"); }
  zorvik::Status stop(ModuleContext&) override { return step("stop"); }
  zorvik::Status managed_health(ModuleContext&) override { return step("health"); }
  zorvik::Result<bool> validate_managed_profile(const Profile&, const ConfigProvenance&) override {
    ZV_TRY(step("validate"));
    return s_.answer["validate:" + name_];
  }
  zorvik::Result<bool> apply_managed_profile(ModuleContext&, const Profile&, const ConfigProvenance&,
                                             const DetailReporter&) override {
    ZV_TRY(step("apply"));
    return s_.answer["apply:" + name_];
  }

 private:
  zorvik::Status step(const std::string& op) {
    s_.calls.push_back(op + ":" + name_);
    if (auto it = s_.fail.find(op + ":" + name_); it != s_.fail.end()) return zorvik::fail(it->second);
    return {};
  }
  std::string name_;
  Script& s_;
  std::vector<std::string> deps_;
};

// A module that provides only the required operations.
class Minimal : public Module {
 public:
  std::string name() const override { return "minimal"; }
  zorvik::Status init(ModuleContext&) override { return {}; }
  zorvik::Status start(ModuleContext&) override { return {}; }
  zorvik::Status stop(ModuleContext&) override { return {}; }
};

LifecycleManager manager(Script& s, const std::vector<std::pair<std::string, std::vector<std::string>>>& mods) {
  LifecycleManager m;
  for (const auto& [name, deps] : mods) EXPECT_TRUE(m.register_module(std::make_unique<ScriptedModule>(name, s, deps)));
  return m;
}

TEST(Lifecycle, DefaultHooksOfAMinimalModule) {
  Minimal m;
  ConfigProvenance prov;
  EXPECT_TRUE(m.managed_health(some_context()));
  EXPECT_EQ(m.managed_details(some_context())->size(), 0u);
  EXPECT_TRUE(m.prepare_managed_disable(some_context()));
  EXPECT_EQ(m.prepare_managed_cutover(some_context(), some_profile(), prov, {}), false);
  EXPECT_EQ(m.validate_managed_profile(some_profile(), prov), true);
  EXPECT_EQ(m.apply_managed_profile(some_context(), some_profile(), prov, {}), true);
  EXPECT_TRUE(m.dependencies().empty());
}

TEST(Lifecycle, FactoryDefaultValidateBuildsAndDropsTheModule) {
  struct Factory : ModuleFactory {
    bool ok;
    mutable int built = 0;
    explicit Factory(bool good) : ok(good) {}
    zorvik::Result<std::unique_ptr<Module>> build(const Profile&) const override {
      ++built;
      if (!ok) return zorvik::fail("bad section");
      return std::make_unique<Minimal>();
    }
  };
  Factory good(true), bad(false);
  EXPECT_TRUE(good.validate_managed(some_profile()));
  EXPECT_EQ(good.built, 1);
  EXPECT_EQ(bad.validate_managed(some_profile()).error().render(), "bad section");
}

TEST(Lifecycle, OrderByDependenciesThenName) {
  Script s;
  auto plain =
      manager(s, {{"sqlite-replication", {}}, {"ota", {}}, {"service-runtime", {}}, {"rtc", {}}, {"livekit-rtc", {}}});
  ASSERT_TRUE(plain.resolve());
  EXPECT_EQ(plain.order(),
            (std::vector<std::string>{"livekit-rtc", "ota", "rtc", "service-runtime", "sqlite-replication"}));

  auto deps = manager(s, {{"b", {}}, {"a", {"c"}}, {"c", {}}});
  ASSERT_TRUE(deps.resolve());
  EXPECT_EQ(deps.order(), (std::vector<std::string>{"c", "a", "b"}));

  auto chain = manager(s, {{"a", {"d", "b"}}, {"b", {"c"}}, {"c", {}}, {"d", {"c"}}});
  ASSERT_TRUE(chain.resolve());
  EXPECT_EQ(chain.order(), (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST(Lifecycle, ResolveErrors) {
  Script s;
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> mods;
    std::string message;
  } cases[] = {
      {{{"a", {"a"}}}, "dependency cycle at \"a\""},
      {{{"a", {"b"}}, {"b", {"a"}}}, "dependency cycle at \"a\""},
      {{{"x", {"y"}}, {"y", {"z"}}, {"z", {"y"}}}, "dependency cycle at \"y\""},
      {{{"a", {"b"}}}, "module \"a\" depends on missing module \"b\""},
  };
  for (const auto& c : cases) {
    auto m = manager(s, c.mods);
    auto r = m.resolve();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().render(), c.message);
    EXPECT_TRUE(m.order().empty());
  }
}

TEST(Lifecycle, DuplicateRegistrationKeepsTheFirst) {
  Script s;
  LifecycleManager m;
  ASSERT_TRUE(m.register_module(std::make_unique<ScriptedModule>("ota", s)));
  auto r = m.register_module(std::make_unique<ScriptedModule>("ota", s, std::vector<std::string>{"x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "duplicate module \"ota\"");
  ASSERT_TRUE(m.resolve());  // the first one, without the dependency, stayed
  EXPECT_EQ(m.module_names(), std::vector<std::string>{"ota"});
}

TEST(Lifecycle, StartInitsAllThenStartsAndStopsInReverse) {
  Script s;
  auto m = manager(s, {{"b", {}}, {"a", {}}, {"c", {"b"}}});
  ASSERT_TRUE(m.resolve());
  EXPECT_TRUE(m.managed_health(some_context()));  // nothing started yet
  ASSERT_TRUE(m.start_all(some_context()));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"init:a", "init:b", "init:c", "start:a", "start:b", "start:c"}));
  s.calls.clear();
  ASSERT_TRUE(m.managed_health(some_context()));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"health:a", "health:b", "health:c"}));
  s.calls.clear();
  ASSERT_TRUE(m.stop_all(some_context()));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop:c", "stop:b", "stop:a"}));
  EXPECT_TRUE(m.started().empty());
}

TEST(Lifecycle, InitFailureStartsNothing) {
  Script s;
  s.fail["init:b"] = "no section";
  auto m = manager(s, {{"a", {}}, {"b", {}}, {"c", {}}});
  ASSERT_TRUE(m.resolve());
  auto r = m.start_all(some_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "init b: no section");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"init:a", "init:b"}));
}

TEST(Lifecycle, StartFailureRollsBackNewestFirst) {
  Script s;
  s.fail["start:c"] = "port busy";
  s.fail["stop:a"] = "ignored during rollback";
  auto m = manager(s, {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}});
  ASSERT_TRUE(m.resolve());
  auto r = m.start_all(some_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start c");
  EXPECT_EQ(r.error().render(), "start c: port busy");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"init:a", "init:b", "init:c", "init:d", "start:a", "start:b", "start:c",
                                               "stop:b", "stop:a"}));
  EXPECT_TRUE(m.started().empty());
}

TEST(Lifecycle, StopReachesEveryModuleAndReturnsTheFirstError) {
  Script s;
  s.fail["stop:c"] = "first";
  s.fail["stop:a"] = "second";
  auto m = manager(s, {{"a", {}}, {"b", {}}, {"c", {}}});
  ASSERT_TRUE(m.resolve());
  ASSERT_TRUE(m.start_all(some_context()));
  s.calls.clear();
  auto r = m.stop_all(some_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "stop c: first");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop:c", "stop:b", "stop:a"}));
  EXPECT_TRUE(m.stop_all(some_context()));
}

TEST(Lifecycle, ManagedApplyPicksModulesByScope) {
  ConfigProvenance prov;
  auto started = [](Script& s) {
    auto m = manager(s, {{"ota", {}}, {"sqlite-replication", {}}});
    EXPECT_TRUE(m.resolve());
    EXPECT_TRUE(m.start_all(some_context()));
    s.calls.clear();
    return m;
  };
  {  // Replication-only change: only that module is asked.
    Script s;
    auto m = started(s);
    s.answer["validate:ota"] = true;
    auto r = m.apply_managed_profile(some_context(), some_profile(), prov, {}, {true, true});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"validate:sqlite-replication", "apply:sqlite-replication"}));
  }
  {  // Any other change validates every started module; one restart answer stops before applying.
    Script s;
    auto m = started(s);
    s.answer["validate:ota"] = true;
    EXPECT_EQ(m.apply_managed_profile(some_context(), some_profile(), prov, {}, {false, true}), true);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"validate:ota", "validate:sqlite-replication"}));
  }
  {  // Restart after successful validation is an error.
    Script s;
    auto m = started(s);
    s.answer["apply:sqlite-replication"] = true;
    auto r = m.apply_managed_profile(some_context(), some_profile(), prov, {}, {false, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "module sqlite-replication requested restart after successful validation");
  }
  {  // Validation failure names the module.
    Script s;
    auto m = started(s);
    s.fail["validate:ota"] = "bad window";
    EXPECT_EQ(m.apply_managed_profile(some_context(), some_profile(), prov, {}, {false, false}).error().render(),
              "validate managed profile for ota: bad window");
  }
  {  // A replication section without the replication module running: restart, nobody asked.
    Script s;
    auto m = manager(s, {{"ota", {}}});
    ASSERT_TRUE(m.resolve());
    ASSERT_TRUE(m.start_all(some_context()));
    s.calls.clear();
    EXPECT_EQ(m.apply_managed_profile(some_context(), some_profile(), prov, {}, {false, true}), true);
    EXPECT_TRUE(s.calls.empty());
  }
}

struct FakeProfile {
  std::string name, description, platform;
  std::map<std::string, YAML::Node> sections;
};

TEST(Lifecycle, CandidateScope) {
  FakeProfile running{
      "p", "", "", {{"inventory", YAML::Load("{a: 1, b: [x, y]}")}, {"sqlite-replication", YAML::Load("{s: 1}")}}};
  FakeProfile candidate = running;
  candidate.sections["sqlite-replication"] = YAML::Load("{s: 2}");
  candidate.sections["inventory"] = YAML::Load("{b: [x, y], a: 1}");  // same value, other key order
  auto scope = candidate_scope(running, candidate);
  EXPECT_TRUE(scope.replication_only);
  EXPECT_TRUE(scope.candidate_has_replication);

  candidate.sections["inventory"] = YAML::Load("{a: 1, b: [y, x]}");
  EXPECT_FALSE(candidate_scope(running, candidate).replication_only);
  candidate.sections["inventory"] = running.sections["inventory"];
  candidate.description = "changed";
  EXPECT_FALSE(candidate_scope(running, candidate).replication_only);
  candidate.description = "";
  candidate.sections["extra"] = YAML::Load("1");
  EXPECT_FALSE(candidate_scope(running, candidate).replication_only);
  candidate.sections.erase("extra");
  candidate.sections.erase("sqlite-replication");  // removal is a replication-only change too
  scope = candidate_scope(running, candidate);
  EXPECT_TRUE(scope.replication_only);
  EXPECT_FALSE(scope.candidate_has_replication);
  running.sections.erase("sqlite-replication");  // neither has it
  EXPECT_FALSE(candidate_scope(running, candidate).replication_only);
  EXPECT_FALSE(yaml_equal(YAML::Load("'1'"), YAML::Load("1")));

  // The real profile type works the same way.
  auto a = Profile::from_yaml_text("name: p\nconnection: {}\ninventory: {a: 1}\nsqlite-replication: {s: 1}\n");
  auto b = Profile::from_yaml_text("name: p\nconnection: {}\ninventory: {a: 1}\nsqlite-replication: {s: 2}\n");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(candidate_scope(*a, *b).replication_only);
}

TEST(Lifecycle, DropStranded) {
  Script s;
  std::map<std::string, std::unique_ptr<Module>> mods;
  auto add = [&](std::string name, std::vector<std::string> deps) {
    mods.emplace(name, std::make_unique<ScriptedModule>(name, s, std::move(deps)));
  };
  add("a", {"missing"});
  add("b", {"a"});
  add("c", {"b"});
  add("d", {});
  add("e", {"d"});
  add("f", {"f"});  // a cycle is not this function's concern
  EXPECT_EQ(drop_stranded(mods), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mods.size(), 3u);
}

}  // namespace
