// The owner-only reader, the two policies, tool discovery and the
// working-folder check, on real files (this process's user owns them).
#include <gtest/gtest.h>
#include <unistd.h>

#include "agents_fixture.hpp"
#include "lumbra_agents/policy.hpp"

namespace lumbra_agents {
namespace {

using agents_testing::Layout;
using agents_testing::read_policy;
using zorvik::Json;

std::string describe(const Reply<Json>& r) {
  return r ? "ok" : std::to_string(r.error().code) + " " + r.error().message;
}

class AgentsPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
  }
  Layout layout_;
  std::optional<nodes_testing::TestUser> user_;
};

TEST_F(AgentsPolicy, OwnerOnlyReader) {
  const auto& t = layout_.tree;
  const std::string owner_only = "4 Local policy or execution record must be owner-only.";
  const std::string unsafe = "4 Local policy or execution record could not be opened safely.";
  t.file("r/good.json", R"({"a":1})", 0600);
  t.file("r/group.json", "{}", 0640);
  t.file("r/linked.json", "{}", 0600);
  fs::create_hard_link(t / "r/linked.json", t / "r/second.json");
  t.file("r/big.json", std::string(196609, ' '), 0600);
  t.file("r/limit.json", "{}" + std::string(196606, ' '), 0600);
  t.file("r/theirs.json", "{}", 0600);
  ASSERT_EQ(::chown((t / "r/theirs.json").c_str(), user_->uid, user_->gid), 0);
  t.link("r/via-link.json", t / "r/good.json");
  t.link("d", t / "r");
  t.file("r/broken.json", "{", 0600);
  t.file("r/latin1.json", "\"\xE9\"", 0600);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r/good.json", "ok"},
      {"r/limit.json", "ok"},
      {"r/group.json", owner_only},
      {"r/linked.json", owner_only},
      {"r/big.json", owner_only},
      {"r/theirs.json", owner_only},
      {"r/via-link.json", unsafe},
      {"d/good.json", unsafe},
      {"r/missing.json", unsafe},
      {"r/broken.json", "4 Local policy or execution record is invalid."},
      {"r/latin1.json", "4 Local policy or execution record is unreadable."},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(describe(secure_json(t / rel)), expected) << rel;
  // A relative path is never read against the current folder.
  EXPECT_EQ(describe(secure_json("r/good.json")), unsafe);
  EXPECT_EQ(describe(secure_json("")), unsafe);
}

TEST_F(AgentsPolicy, PolicyLoading) {
  const fs::path w = layout_.work();
  const std::string invalid = "4 This computer's enrollment record is not valid.";
  const std::string binding = "4 Enrollment binding missing.";
  const std::string mismatch = "4 Agent policy does not match this enrolled device.";
  struct Case {
    const char* name;
    Json read;
    std::optional<Json> agents;  // none: no agents policy file
    std::string expected;        // "enabled/edits" when loaded
  };
  const Json nine = Json::array({"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i"});
  const Json agents_on = {{"schema", 1}, {"binding_id", "bind-1"}, {"enabled", true}};
  auto with = [](Json v, const char* k, Json val) {
    v[k] = std::move(val);
    return v;
  };
  const std::vector<Case> cases = {
      {"no agents policy", read_policy({w}), std::nullopt, "false/false"},
      {"enabled", read_policy({w}), agents_on, "true/false"},
      {"enabled with edits", read_policy({w}), with(agents_on, "edits", true), "true/true"},
      {"edits without enabled", read_policy({w}), with(with(agents_on, "enabled", false), "edits", true),
       "false/false"},
      {"read not approved", read_policy({w}, {{"readApproved", false}}), agents_on, "true/false"},
      {"no roots", read_policy({}), agents_on, "true/false"},
      {"shell enabled", read_policy({w}, {{"shellEnabled", true}}), agents_on, invalid},
      {"unknown member", read_policy({w}, {{"extra", 1}}), agents_on, invalid},
      {"schema 1.0", read_policy({w}, {{"schema", 1.0}}), agents_on, invalid},
      {"scope unknown", read_policy({w}, {{"scope", "all"}}), agents_on, invalid},
      {"roots missing", read_policy({w}, {{"approvedRoots", nullptr}}), agents_on, invalid},
      {"nine roots", read_policy({w}, {{"approvedRoots", nine}}), agents_on, invalid},
      {"empty root", read_policy({w}, {{"approvedRoots", {""}}}), agents_on, invalid},
      {"relative root", read_policy({w}, {{"approvedRoots", {"work"}}}), agents_on, invalid},
      {"binding too long", read_policy({w}, {{"bindingId", std::string(129, 'b')}}), agents_on, binding},
      {"binding with slash", read_policy({w}, {{"bindingId", "a/b"}}), agents_on, binding},
      {"agents extra member", read_policy({w}), with(agents_on, "scope", "x"), mismatch},
      {"agents other binding", read_policy({w}), with(agents_on, "binding_id", "bind-2"), mismatch},
      {"agents enabled not boolean", read_policy({w}), with(agents_on, "enabled", 1), mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(layout_.root() / "config/lumbra-agents-policy.json");
    layout_.write_read_policy(c.read);
    if (c.agents) layout_.tree.file("root/config/lumbra-agents-policy.json", c.agents->dump(), 0600);
    auto p = policy(layout_.root());
    const std::string got =
        p ? std::string(p->tasks_enabled ? "true" : "false") + "/" + (p->edits_allowed ? "true" : "false")
          : std::to_string(p.error().code) + " " + p.error().message;
    EXPECT_EQ(got, c.expected);
  }
  // A broken agents policy is refused with the reader's own message.
  layout_.tree.file("root/config/lumbra-agents-policy.json", "{}", 0644);
  layout_.write_read_policy(read_policy({w}));
  auto p = policy(layout_.root());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Local policy or execution record must be owner-only.");
}

TEST_F(AgentsPolicy, ToolDiscovery) {
  const fs::path home = layout_.home();
  // The earlier folder wins; a group-writable or foreign tool is passed over.
  const fs::path npm = layout_.tool(".npm-global/bin/codex");
  layout_.tool("bin/codex");
  EXPECT_EQ(locate(home, *agent("codex")), npm);
  layout_.tool(".local/bin/codex", 0775);
  EXPECT_EQ(locate(home, *agent("codex")), npm);
  const fs::path theirs = layout_.tool(".local/bin/pi");
  ASSERT_EQ(::chown(theirs.c_str(), user_->uid, user_->gid), 0);
  const fs::path cargo = layout_.tool(".cargo/bin/pi");
  EXPECT_EQ(locate(home, *agent("pi")), cargo);
  // A link is followed for the check and returned as found.
  layout_.tree.link("home/.local/bin/cursor-agent", cargo);
  EXPECT_EQ(locate(home, *agent("cursor")), home / ".local/bin/cursor-agent");

  // The version folders: the one whose path sorts last first; names not
  // beginning with "v" ignored; claude's own folder last of all.
  layout_.tool(".nvm/versions/node/v18.2.0/bin/claude");
  const fs::path v20 = layout_.tool(".nvm/versions/node/v20.1.0/bin/claude");
  layout_.tool(".nvm/versions/node/x99/bin/claude");
  layout_.tool(".claude/local/claude");
  EXPECT_EQ(locate(home, *agent("claude")), v20);
  fs::remove(v20);
  fs::remove(home / ".nvm/versions/node/v18.2.0/bin/claude");
  EXPECT_EQ(locate(home, *agent("claude")), home / ".claude/local/claude");

  // Without an absolute home folder nothing under it is searched.
  EXPECT_EQ(locate("", *agent("codex")), std::nullopt);
  EXPECT_EQ(locate("relative", *agent("codex")), std::nullopt);
}

TEST_F(AgentsPolicy, WorkingFolder) {
  const auto& t = layout_.tree;
  const fs::path work = t.dir("shared/work");
  t.dir("shared/work/app");
  t.dir("shared/workshop");
  t.dir("shared/work/.ssh/keys");
  t.dir("disk/Library/Application Support/x");
  t.file("shared/work/file.txt", "x");
  t.link("via-link", work / "app");
  t.dir("home/proj");
  t.dir(std::string("shared/work/caf\xE9"));

  Policy folders{"bind-1", "folders", {work.string(), (t / "gone").string()}, true, false};
  Policy home_scope = folders;
  home_scope.scope = "home";
  Policy disk = folders;
  disk.scope = "disk";
  const std::string outside = "4 That folder is outside what this computer shares.";
  const std::string unavailable = "4 That folder is not available to agent tasks.";
  const std::string missing = "2 The folder does not exist.";
  struct Case {
    const char* name;
    const Policy* policy;
    fs::path home;
    std::string cwd;
    std::string expected;  // the canonical folder, or the refusal
  };
  const std::vector<Case> cases = {
      {"the root itself", &folders, layout_.home(), work.string(), work.string()},
      {"inside, with dots", &folders, layout_.home(), (work / "app/../app/.").string(), (work / "app").string()},
      {"through a link", &folders, layout_.home(), (t / "via-link").string(), (work / "app").string()},
      {"a sibling sharing the prefix", &folders, layout_.home(), (t / "shared/workshop").string(), outside},
      {"sensitive under the disk", &disk, layout_.home(), (work / ".ssh/keys").string(), unavailable},
      {"credential folders", &disk, layout_.home(), (t / "disk/Library/Application Support/x").string(), unavailable},
      {"not UTF-8", &disk, layout_.home(), (work / "caf\xE9").string(), unavailable},
      {"anywhere on the disk", &disk, layout_.home(), (t / "shared/workshop").string(),
       (t / "shared/workshop").string()},
      {"home scope inside", &home_scope, layout_.home(), (t / "home/proj").string(), (t / "home/proj").string()},
      {"home scope outside", &home_scope, layout_.home(), work.string(), outside},
      {"home scope without a home", &home_scope, "", (t / "home/proj").string(), outside},
      {"missing", &folders, layout_.home(), (work / "nope").string(), missing},
      {"a file", &folders, layout_.home(), (work / "file.txt").string(), missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = workdir(*c.policy, c.home, c.cwd);
    EXPECT_EQ(got ? got->string() : std::to_string(got.error().code) + " " + got.error().message, c.expected);
  }
}

}  // namespace
}  // namespace lumbra_agents
