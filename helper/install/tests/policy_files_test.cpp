// The read policy and the two switch policies written into a real install
// root as the test user and read back: the exact bytes, the refusals that
// leave the earlier file as it was, and every malformed or foreign file
// reading as off. A status line carrying the folder lists at their largest
// fits the desktop app's 8,192-byte limit.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "install/approved_folders.hpp"
#include "install/read_policy.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using Roots = std::vector<std::string>;
using Scope = std::optional<std::string>;

constexpr const char* kNotWritten =
    "UNSAFE_ROOT|The read policy was not written. The agent was not started.|final|known";
constexpr const char* kTampered =
    "PROFILE_TAMPERED|The read policy is not the consented read-only policy. The agent was not started.|final|known";

class PolicyFiles : public LumbraRoot {
 protected:
  fs::path config(const std::string& name) const { return root_ / "config" / name; }
  std::string read(const std::string& name) const { return zorvik::testing::read_all(config(name)); }
  std::string write(const std::string& binding, const Roots& roots, const Scope& scope) const {
    return withLayout([&](InstallLayout& layout) {
      writeReadPolicy(layout, binding, roots, scope);
      return std::string("ok");
    });
  }
};

TEST_F(PolicyFiles, ReadPolicyIsWrittenExactlyOrNotAtAll) {
  install();
  ASSERT_EQ(write("bind-1", {}, std::nullopt), "ok");
  EXPECT_EQ(read("lumbra-read-policy.json"),
            R"({"approvedRoots":[],"bindingId":"bind-1","readApproved":false,"schema":1,"shellEnabled":false})");
  ASSERT_EQ(write("bind-1", {"/Users/ana"}, "home"), "ok");
  EXPECT_EQ(
      read("lumbra-read-policy.json"),
      R"({"approvedRoots":["\/Users\/ana"],"bindingId":"bind-1","readApproved":true,"schema":1,"scope":"home","shellEnabled":false})");
  Roots eight;
  for (int i = 0; i < 8; ++i) eight.push_back("/p/" + std::to_string(i));
  ASSERT_EQ(write("bind-1", eight, std::nullopt), "ok");
  EXPECT_EQ(fs::status(config("lumbra-read-policy.json")).permissions(), fs::perms(0600));

  const auto before = snapshot(root_);
  Roots nine = eight;
  nine.push_back("/p/8");
  const Roots tooLong(2, "/" + std::string(kMaxApprovedRootBytes / 2, 'x'));
  struct Case {
    const char* name;
    std::string binding;
    Roots roots;
    Scope scope;
  };
  for (const auto& c : std::vector<Case>{
           {"nine folders", "bind-1", nine, std::nullopt},
           {"a relative path", "bind-1", {"p/1"}, std::nullopt},
           {"a line feed", "bind-1", {"/p/1\n/p/2"}, std::nullopt},
           {"more than 1,536 bytes", "bind-1", tooLong, std::nullopt},
           {"home without a folder", "bind-1", {}, "home"},
           {"disk with two", "bind-1", {"/", "/p"}, "disk"},
           {"scope folders", "bind-1", {"/p"}, "folders"},
           {"a binding id with a slash", "bind/1", {"/p"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.binding, c.roots, c.scope), kNotWritten);
  }
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(PolicyFiles, ReadPolicyCheckAcceptsOnlyTheConsentedPolicy) {
  const Roots roots{"/a", "/b"};
  const json good{{"approvedRoots", roots},
                  {"bindingId", "bind-1"},
                  {"readApproved", true},
                  {"schema", 1},
                  {"shellEnabled", false}};
  auto with = [&](const char* key, json value) {
    json p = good;
    p[key] = std::move(value);
    return p.dump();
  };
  auto check = [&](const std::string& text, const Roots& r = {"/a", "/b"}, const Scope& scope = std::nullopt) {
    try {
      assertReadPolicy(text, "bind-1", r, scope);
      return std::string("ok");
    } catch (const LumbraFailure& f) {
      return failureText(f);
    } catch (const JsonTextError&) {
      return std::string("not JSON");
    }
  };
  EXPECT_EQ(check(fileJson(good)), "ok");
  EXPECT_EQ(check(with("scope", "home"), {"/a", "/b"}, "home"), "ok");
  const std::vector<std::pair<const char*, std::string>> tampered = {
      {"roots reordered", with("approvedRoots", Roots{"/b", "/a"})},
      {"a root missing", with("approvedRoots", Roots{"/a"})},
      {"schema 1.0",
       R"({"approvedRoots":["/a","/b"],"bindingId":"bind-1","readApproved":true,"schema":1.0,"shellEnabled":false})"},
      {"schema true", with("schema", true)},
      {"shell on", with("shellEnabled", true)},
      {"read off with folders", with("readApproved", false)},
      {"another binding", with("bindingId", "bind-2")},
      {"an extra key", with("edits", false)},
      {"a scope in a folder list", with("scope", "disk")},
  };
  for (const auto& [name, text] : tampered) EXPECT_EQ(check(text), kTampered) << name;
  EXPECT_EQ(check(good.dump(), {"/a", "/b"}, "home"), kTampered);
  EXPECT_EQ(check(with("scope", "disk"), {"/a", "/b"}, "home"), kTampered);
  EXPECT_EQ(check("[" + good.dump() + "]"),
            "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final|known");
  EXPECT_EQ(check("{\"approvedRoots\":"), "not JSON");
}

TEST_F(PolicyFiles, SwitchesAreWrittenCanonicallyAndRefusedWhole) {
  install();
  auto run = [&](const std::function<std::string(InstallLayout&)>& fn) { return withLayout(fn); };
  EXPECT_EQ(run([](InstallLayout& l) {
              l.writeAgentsPolicy("bind-1", false, true);
              return fmt::format("{}{}", l.agentsEnabled("bind-1"), l.agentEdits("bind-1"));
            }),
            "falsefalse");
  EXPECT_EQ(read("lumbra-agents-policy.json"), R"({"binding_id":"bind-1","enabled":false,"schema":1})");
  EXPECT_EQ(run([](InstallLayout& l) {
              l.writeAgentsPolicy("bind-1", true, true);
              l.writeExecutionPolicy("bind-1", true);
              return fmt::format("{}{}{} {}{}{}", l.agentsEnabled("bind-1"), l.agentEdits("bind-1"),
                                 l.executionEnabled("bind-1"), l.agentsEnabled("bind-2"), l.executionEnabled("bind-2"),
                                 l.executionEnabled(std::nullopt));
            }),
            "truetruetrue falsefalsefalse");
  EXPECT_EQ(read("lumbra-agents-policy.json"), R"({"binding_id":"bind-1","edits":true,"enabled":true,"schema":1})");
  EXPECT_EQ(read("lumbra-execution-policy.json"), R"({"binding_id":"bind-1","enabled":true,"schema":1})");

  const auto before = snapshot(root_);
  EXPECT_EQ(run([](InstallLayout& l) {
              l.writeExecutionPolicy("bind 1", false);
              return std::string("written");
            }),
            "CONSENT_REJECTED|This Mac's enrollment was not confirmed. Shell access was not changed.|final|known");
  EXPECT_EQ(run([](InstallLayout& l) {
              l.writeAgentsPolicy(std::string(129, 'b'), false, false);
              return std::string("written");
            }),
            "CONSENT_REJECTED|This Mac's enrollment was not confirmed. Agents were not changed.|final|known");
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(PolicyFiles, AnythingButAWellFormedPolicyOfThisBindingReadsAsOff) {
  install();
  const fs::path execution = config("lumbra-execution-policy.json");
  const fs::path agents = config("lumbra-agents-policy.json");
  const std::string on = R"({"binding_id":"bind-1","enabled":true,"schema":1})";
  auto padded = [&](std::size_t size) { return on + std::string(size - on.size(), ' '); };
  enum class Place { Plain, Mode0644, SecondLink, Symlink, RootOwned };
  struct Case {
    const char* name;
    fs::path file;
    std::string text;
    bool expected;
    Place place = Place::Plain;
  };
  const std::vector<Case> cases = {
      {"on", execution, on, true},
      {"4,096 bytes", execution, padded(4096), true},
      {"4,097 bytes", execution, padded(4097), false},
      {"empty", execution, "", false},
      {"schema 1.0", execution, R"({"binding_id":"bind-1","enabled":true,"schema":1.0})", false},
      {"schema 1e0", execution, R"({"binding_id":"bind-1","enabled":true,"schema":1e0})", false},
      {"schema 2", execution, R"({"binding_id":"bind-1","enabled":true,"schema":2})", false},
      {"schema text", execution, R"({"binding_id":"bind-1","enabled":true,"schema":"1"})", false},
      {"schema true", execution, R"({"binding_id":"bind-1","enabled":true,"schema":true})", false},
      {"enabled 1", execution, R"({"binding_id":"bind-1","enabled":1,"schema":1})", false},
      {"edits in the execution policy", execution, R"({"binding_id":"bind-1","edits":true,"enabled":true,"schema":1})",
       false},
      {"another binding", execution, R"({"binding_id":"bind-2","enabled":true,"schema":1})", false},
      {"not an object", execution, "[" + on + "]", false},
      {"mode 0644", execution, on, false, Place::Mode0644},
      {"a second link", execution, on, false, Place::SecondLink},
      {"a link in its place", execution, on, false, Place::Symlink},
      {"another owner", execution, on, false, Place::RootOwned},
      {"agents on with edits false", agents, R"({"binding_id":"bind-1","edits":false,"enabled":true,"schema":1})",
       true},
      {"edits as text", agents, R"({"binding_id":"bind-1","edits":"true","enabled":true,"schema":1})", false},
      {"agents missing enabled", agents, R"({"binding_id":"bind-1","edits":true,"schema":1})", false},
  };
  const fs::path elsewhere = root_ / "data" / "policy.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {execution, agents, elsewhere}) fs::remove(p);
    switch (c.place) {
      case Place::Plain:
        put(c.file, c.text);
        break;
      case Place::Mode0644:
        put(c.file, c.text, fs::perms(0644));
        break;
      case Place::SecondLink:
        put(c.file, c.text);
        fs::create_hard_link(c.file, elsewhere);
        break;
      case Place::Symlink:
        put(elsewhere, c.text);
        fs::create_symlink(elsewhere, c.file);
        chownTo(c.file, "zorvik-test");
        break;
      case Place::RootOwned:
        std::ofstream(c.file) << c.text;
        fs::permissions(c.file, fs::perms(0600));
        break;
    }
    EXPECT_EQ(withLayout([&](InstallLayout& l) {
                return std::string(c.file == execution ? (l.executionEnabled("bind-1") ? "on" : "off")
                                                       : (l.agentsEnabled("bind-1") ? "on" : "off"));
              }),
              c.expected ? "on" : "off");
  }
}

// The members of a status line that grow with what the user chose, each at
// its largest: both folder lists at 1,536 bytes of path text made of the
// characters that escape to two bytes, the longest device name of the widest
// scalars and the longest binding id; the fixed members beside them.
TEST(StatusLineBudget, FolderListsAtTheirLargestFitOneLine) {
  auto largestList = [] {
    std::vector<std::string> roots;
    const std::size_t each = kMaxApprovedRootBytes / kMaxApprovedRoots;
    for (std::size_t i = 0; i < kMaxApprovedRoots; ++i) {
      std::string path;
      while (path.size() + 2 <= each) path += i % 2 ? "/\"" : "/\\";
      roots.push_back(path);
    }
    return roots;
  };
  std::size_t bytes = 0;
  for (const auto& r : largestList()) bytes += r.size();
  ASSERT_EQ(bytes, kMaxApprovedRootBytes);
  std::string name;
  for (int i = 0; i < 80; ++i) name += "\xF0\x9F\x98\x80";
  const Event event{
      {"event", "status"},
      {"installed", true},
      {"agentState", "running"},
      {"pid", 2147483647},
      {"agentVersion", "zorvik-agent " + std::string(40, '9') + " (channel=" + std::string(16, 'c') + ")"},
      {"appVersion", "0.3.0-beta.8"},
      {"deviceName", name},
      {"approvedRoots", largestList()},
      {"shellEnabled", true},
      {"privilegedEnabled", false},
      {"inventoryProfile", "capability_and_apps"},
      {"autoUpdate", true},
      {"startAtLogin", true},
      {"updateState", "rolledBack"},
      {"lastUpdateCheck", 9007199254740991},
      {"cloudStatus", "disconnected"},
      {"capabilitiesReady", false},
      {"accessPaused", false},
      {"authReason", "PLATFORM_REAUTHENTICATION_REQUIRED"},
      {"statusRevoked", false},
      {"bindingId", std::string(128, 'b')},
      {"appInventoryEnabled", true},
      {"fullAccess", true},
      {"bundledDeclared", std::string(64, 'f')},
      {"screenEnabled", true},
      {"agentsEnabled", true},
      {"fileScope", "folders"},
      {"writesEnabled", true},
      {"writeRoots", largestList()},
      {"downloadsEnabled", false},
      {"browserEnabled", false},
      {"browserProfile", ""},
      {"chromeProfileDiscovery", "not_checked"},
      {"browserBrokerReady", false},
      {"runtimeRefreshed", false},
  };
  const std::string line = jsonLine(event);
  EXPECT_LE(line.size(), 8192u) << line.size();
  EXPECT_EQ(readJson(line)["approvedRoots"], json(largestList()));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
