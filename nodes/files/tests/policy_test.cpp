#include "lumbra_files/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "node_test_support.hpp"
#include "testing/env.hpp"
#include "testing/file_opens.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = lumbra_files::policy;
using nodes_testing::TestTree;
using zorvik::Json;

std::string scope_name(policy::Scope s) {
  switch (s) {
    case policy::Scope::Folders:
      return "folders";
    case policy::Scope::Home:
      return "home";
    case policy::Scope::Disk:
      return "disk";
  }
  return "?";
}

// One line per outcome, so that a table can name what it expects.
std::string describe(const policy::Loaded<policy::Grant>& r) {
  if (!r) return (r.error().pending ? "pending: " : "fail: ") + r.error().message;
  std::string roots;
  for (const auto& root : r->approved_roots) {
    if (!roots.empty()) roots += ',';
    roots += root.string();
  }
  return "grant: scope=" + scope_name(r->scope) + " denied=" + (r->system_denied ? "1" : "0") +
         " binding=" + r->binding_id + " roots=" + roots + " agent=" + r->agent_root.string();
}

std::string granted(const std::vector<fs::path>& roots, const fs::path& agent, bool denied = false,
                    const std::string& scope = "folders", const std::string& binding = "bind-1") {
  std::string list;
  for (const auto& root : roots) {
    if (!list.empty()) list += ',';
    list += root.string();
  }
  return "grant: scope=" + scope + " denied=" + (denied ? "1" : "0") + " binding=" + binding + " roots=" + list +
         " agent=" + agent.string();
}

std::string failed(const std::string& message) {
  return "fail: " + message;
}

// In a child (see main): loads each root given and prints one line for it.
int load_each(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) std::printf("%s\n", describe(policy::load(argv[i])).c_str());
  return 0;
}

// Loads each root in one child running as the test user, with `env` added.
std::vector<std::string> load_as_user(const std::vector<fs::path>& roots,
                                      std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> args = {"--load"};
  for (const auto& r : roots) args.push_back(r.string());
  auto r = nodes_testing::run_self(args, nodes_testing::test_user(), std::move(env));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// One install root per case below a shared tree: <case>/agent with
// config/lumbra-read-policy.json (0600, in a 0700 config folder) and an
// approved folder <case>/proj; `tweak` changes what the case is about after
// the tree was handed to the test user.
struct InstallCase {
  std::string name;
  std::function<fs::path(const TestTree&, const fs::path& dir)> tweak;  // gives the root to load
  std::function<std::string(const fs::path& dir)> expected;
};

class PolicyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
  }

  // Lays out one case's install root (given to the test user) and returns its folder.
  fs::path layout(const std::string& name, const std::string& text) {
    const fs::path dir = tree_.dir(name);
    tree_.dir(name + "/proj");
    tree_.dir(name + "/agent/config", 0700);
    tree_.file(name + "/agent/config/lumbra-read-policy.json", text, 0600);
    tree_.give(*user_, name);
    return dir;
  }
  std::string text_for(const std::string& name) { return nodes_testing::read_policy({tree_ / name / "proj"}).dump(); }

  void run_cases(const std::vector<InstallCase>& cases) {
    std::vector<fs::path> roots;
    for (const auto& c : cases) {
      const fs::path dir = layout(c.name, text_for(c.name));
      roots.push_back(c.tweak(tree_, dir));
    }
    const auto lines = load_as_user(roots);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(lines[i], cases[i].expected(tree_ / cases[i].name)) << cases[i].name;
  }

  std::optional<nodes_testing::TestUser> user_;
  TestTree tree_;
};

void write_policy(const fs::path& dir, const std::string& text) {
  const fs::path p = dir / "agent/config/lumbra-read-policy.json";
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void set_mode(const fs::path& p, mode_t mode) {
  fs::permissions(p, fs::perms(mode));
}

TEST_F(PolicyLoad, FileAndFolderChecksInOrder) {
  const auto policy_file = [](const fs::path& dir) { return dir / "agent/config/lumbra-read-policy.json"; };
  const auto ok = [](const fs::path& dir) { return granted({dir / "proj"}, dir / "agent"); };
  const auto msg = [](std::string m) { return [m](const fs::path&) { return failed(m); }; };
  const auto padded = [this](std::size_t size) {
    return [this, size](const TestTree&, const fs::path& dir) {
      std::string text = nodes_testing::read_policy({dir / "proj"}).dump();
      text.append(size - text.size(), ' ');
      write_policy(dir, text);
      return dir / "agent";
    };
  };
  const auto mode = [policy_file](mode_t m) {
    return [policy_file, m](const TestTree&, const fs::path& dir) {
      set_mode(policy_file(dir), m);
      return dir / "agent";
    };
  };
  const auto text = [](std::string t) {
    return [t](const TestTree&, const fs::path& dir) {
      write_policy(dir, t);
      return dir / "agent";
    };
  };
  const std::string missing = "read policy is missing at config/lumbra-read-policy.json under ZORVIK_ROOT";
  const std::string hard_link =
      "read policy has another hard link; keep config/lumbra-read-policy.json as the only name";

  const std::vector<InstallCase> cases = {
      {"valid", [](const TestTree&, const fs::path& d) { return d / "agent"; }, ok},
      {"root-written-loosely", [](const TestTree&, const fs::path& d) { return d / "./agent//"; }, ok},
      {"exactly-65536", padded(65536), ok},
      {"over-65536", padded(65537), msg("read policy is larger than 65536 bytes")},
      {"mode-0400", mode(0400), ok},
      {"mode-0640", mode(0640), msg("read policy must not grant group or world permissions (use mode 0600 or 0400)")},
      {"mode-0601", mode(0601), msg("read policy must not grant group or world permissions (use mode 0600 or 0400)")},
      {"config-0775",
       [](const TestTree&, const fs::path& d) {
         set_mode(d / "agent/config", 0775);
         return d / "agent";
       },
       msg("read policy config directory is group or world writable")},
      {"config-0755",
       [](const TestTree&, const fs::path& d) {
         set_mode(d / "agent/config", 0755);
         return d / "agent";
       },
       ok},
      {"root-0757",
       [](const TestTree&, const fs::path& d) {
         set_mode(d / "agent", 0757);
         return d / "agent";
       },
       msg("read policy zorvik root is group or world writable")},
      {"root-through-link",
       [](const TestTree& t, const fs::path& d) {
         t.link(d.filename().string() + "/agent-link", "agent");
         return d / "agent-link";
       },
       msg("read policy zorvik root is reached through a symlink")},
      {"config-is-link",
       [](const TestTree& t, const fs::path& d) {
         fs::rename(d / "agent/config", d / "agent/real-config");
         t.link(d.filename().string() + "/agent/config", "real-config");
         return d / "agent";
       },
       msg("read policy config directory is reached through a symlink")},
      {"policy-is-link",
       [policy_file](const TestTree& t, const fs::path& d) {
         fs::rename(policy_file(d), d / "agent/config/real.json");
         t.link(d.filename().string() + "/agent/config/lumbra-read-policy.json", "real.json");
         return d / "agent";
       },
       msg("read policy path contains a symlink; use a real file at config/lumbra-read-policy.json")},
      {"second-hard-link",
       [policy_file](const TestTree&, const fs::path& d) {
         fs::create_hard_link(policy_file(d), d / "agent/config/copy.json");
         return d / "agent";
       },
       msg(hard_link)},
      {"policy-missing",
       [policy_file](const TestTree&, const fs::path& d) {
         fs::remove(policy_file(d));
         return d / "agent";
       },
       msg(missing)},
      {"config-missing",
       [](const TestTree&, const fs::path& d) {
         fs::remove_all(d / "agent/config");
         return d / "agent";
       },
       msg(missing)},
      {"root-missing", [](const TestTree&, const fs::path& d) { return d / "nothing"; }, msg(missing)},
      {"policy-is-folder",
       [policy_file](const TestTree&, const fs::path& d) {
         fs::remove(policy_file(d));
         fs::create_directory(policy_file(d));
         return d / "agent";
       },
       msg("read policy must be a regular file")},
      {"policy-is-fifo",
       [policy_file](const TestTree&, const fs::path& d) {
         fs::remove(policy_file(d));
         ::mkfifo(policy_file(d).c_str(), 0644);
         return d / "agent";
       },
       msg("read policy must be a regular file")},
      {"owned-by-another",
       [policy_file](const TestTree&, const fs::path& d) {
         EXPECT_EQ(::chown(policy_file(d).c_str(), 0, 0), 0);
         set_mode(policy_file(d), 0644);
         return d / "agent";
       },
       msg("read policy must be owned by the user running lumbra-files")},
      {"unreadable",
       [policy_file](const TestTree&, const fs::path& d) {
         EXPECT_EQ(::chown(policy_file(d).c_str(), 0, 0), 0);
         return d / "agent";
       },
       msg("read policy could not be opened: Permission denied")},
      {"not-json", text("{\"schema\": 1,"), msg("read policy is not valid JSON")},
      {"trailing-data", text("{} {}"), msg("read policy is not valid JSON")},
      {"not-an-object", text(" [] \n"), msg("read policy must be a JSON object")},
      {"pending", text(R"({"schema":1,"bindingId":"b","readApproved":false,"shellEnabled":false,"approvedRoots":[]})"),
       [](const fs::path&) { return std::string("pending: no folder is approved yet"); }},
      {"relative-root", [](const TestTree&, const fs::path&) { return fs::path("srv/agent"); },
       msg("ZORVIK_ROOT must be an absolute path with no '..' components")},
      {"dotdot-root", [](const TestTree&, const fs::path& d) { return d / "proj/../agent"; },
       msg("ZORVIK_ROOT must be an absolute path with no '..' components")},
      {"slash-root", [](const TestTree&, const fs::path&) { return fs::path("//"); }, msg("ZORVIK_ROOT must not be /")},
  };
  run_cases(cases);
}

TEST_F(PolicyLoad, ApprovedRootsTheSystemRefusesAreKeptAndFlagged) {
  const fs::path a = layout("a", "");
  const fs::path b = layout("b", "");
  const fs::path c = layout("c", "");
  tree_.dir("c/proj2");
  write_policy(a, nodes_testing::read_policy({a / "proj"}).dump());
  write_policy(b, nodes_testing::read_policy({}, {{"scope", "disk"}, {"approvedRoots", {"/"}}}).dump());
  // Only the second root is refused; the flag is the grant's.
  write_policy(c, nodes_testing::read_policy({c / "proj", c / "proj2"}).dump());
  const auto lines = load_as_user({a / "agent", b / "agent", c / "agent"},
                                  nodes_testing::eperm_env({a / "proj", c / "proj2", ZORVIK_DISK_ACCESS_PROBE}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], granted({a / "proj"}, a / "agent", true));
  EXPECT_EQ(lines[1], granted({"/"}, b / "agent", true, "disk"));
  EXPECT_EQ(lines[2], granted({c / "proj", c / "proj2"}, c / "agent", true));
}

TEST(PolicyLoadAsRoot, RefusedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestTree tree;
  tree.dir("agent/config", 0700);
  tree.file("agent/config/lumbra-read-policy.json", nodes_testing::read_policy({tree / "proj"}).dump(), 0600);
  zorvik::testing::FileOpens opens(tree / "agent");
  zorvik::testing::FileOpens config_opens(tree / "agent/config");
  ASSERT_TRUE(opens.watching() && config_opens.watching());
  const std::string refusal =
      "fail: lumbra-files refuses to run as root; start the agent as the user who owns the read policy";
  EXPECT_EQ(describe(policy::load(tree / "agent")), refusal);
  EXPECT_EQ(describe(policy::load("relative")), refusal);
  EXPECT_EQ(opens.count(), 0);
  EXPECT_EQ(config_opens.count(), 0);
}

// The content rules, on real approved folders (parse_grant itself does not
// look at who runs it).
class PolicyContent : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.dir("agent");
    tree_.dir("home");
    tree_.dir("p1");
    tree_.dir("p2");
    tree_.dir("p1/app");
    tree_.file("file", "");
    tree_.link("link", "p1");
    tree_.link("homelink", "home");
    env_.set("HOME", (tree_ / "home").string());
  }
  std::string parse(const Json& v) { return describe(policy::parse_grant(agent(), v)); }
  fs::path agent() const { return tree_ / "agent"; }

  TestTree tree_;
  zorvik::testing::ScopedEnv env_;
};

TEST_F(PolicyContent, MembersAreCheckedInOrder) {
  const fs::path p1 = tree_ / "p1";
  const auto with = [&](const Json& changes) { return nodes_testing::read_policy({p1}, changes); };
  const std::string must_be_one = failed("read policy schema must be the number 1");
  const std::string binding_format =
      failed("read policy bindingId must be 1 to 128 characters of letters, digits, '.', '_', '-', or ':'");
  const std::string must_be_true = failed("read policy readApproved must be true");
  const std::string not_array = failed("read policy approvedRoots must be an array");
  Json two_unknown = with({{"note", 1}, {"Zeta", 2}});
  Json bad_scope_first = with({{"scope", "files"}, {"shellEnabled", true}});
  struct Case {
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {with({}), granted({p1}, agent())},
      {Json::array(), failed("read policy must be a JSON object")},
      {"text", failed("read policy must be a JSON object")},
      {with({{"note", 1}}), failed("read policy has unknown field 'note'")},
      // Byte order, not case-folded: "Zeta" comes before "note".
      {two_unknown, failed("read policy has unknown field 'Zeta'")},
      // An unknown member is named before any member's value is judged.
      {with({{"schema", "1"}, {"aaa", 1}}), failed("read policy has unknown field 'aaa'")},
      {with({{"schema", "1"}}), must_be_one},
      {with({{"schema", 2}}), failed("read policy schema is not 1; this node only accepts schema 1")},
      {with({{"schema", 0}}), failed("read policy schema is not 1; this node only accepts schema 1")},
      {with({{"schema", 1.0}}), must_be_one},
      {with({{"schema", -1}}), must_be_one},
      {with({{"schema", nullptr}}), must_be_one},
      {with({{"bindingId", nullptr}}), failed("read policy bindingId must be a string")},
      {with({{"bindingId", 7}}), failed("read policy bindingId must be a string")},
      {with({{"bindingId", ""}}), binding_format},
      {with({{"bindingId", std::string(128, 'a')}}), granted({p1}, agent(), false, "folders", std::string(128, 'a'))},
      {with({{"bindingId", std::string(129, 'a')}}), binding_format},
      {with({{"bindingId", "a b"}}), binding_format},
      {with({{"bindingId", "caf\xC3\xA9"}}), binding_format},
      {with({{"bindingId", "A.z_0-9:x"}}), granted({p1}, agent(), false, "folders", "A.z_0-9:x")},
      {with({{"shellEnabled", true}}), failed("read policy shellEnabled must be false; this node has no shell")},
      {with({{"shellEnabled", nullptr}}), failed("read policy shellEnabled must be false; this node has no shell")},
      {with({{"shellEnabled", 0}}), failed("read policy shellEnabled must be false; this node has no shell")},
      {bad_scope_first, failed("read policy shellEnabled must be false; this node has no shell")},
      {with({{"scope", "Disk"}}), failed(R"(read policy scope must be "folders", "home" or "disk")")},
      {with({{"scope", 1}}), failed(R"(read policy scope must be "folders", "home" or "disk")")},
      {with({{"scope", "folders"}}), granted({p1}, agent())},
      {with({{"approvedRoots", nullptr}}), not_array},
      {with({{"approvedRoots", p1.string()}}), not_array},
      {with({{"readApproved", false}, {"approvedRoots", Json::array()}}), "pending: no folder is approved yet"},
      {with({{"readApproved", false}}), must_be_true},
      {with({{"readApproved", false}, {"approvedRoots", Json::array()}, {"scope", "disk"}}), must_be_true},
      {with({{"readApproved", nullptr}, {"approvedRoots", Json::array()}}), must_be_true},
      {with({{"readApproved", "true"}}), must_be_true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.value), c.expected) << c.value.dump();
}

TEST_F(PolicyContent, FolderRootsAgainstTheFileSystem) {
  const fs::path p1 = tree_ / "p1", p2 = tree_ / "p2";
  const auto roots = [](const std::vector<Json>& list) {
    return nodes_testing::read_policy({}, {{"approvedRoots", Json(list)}});
  };
  const std::string long_root = "/" + std::string(4096, 'a');
  struct Case {
    Json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // File order is kept; the clean form is what is granted.
      {roots({p2.string() + "/", (tree_ / "./p1").string()}), granted({p2, p1}, agent())},
      {roots({}), failed("read policy approvedRoots must contain 1 to 8 paths")},
      {roots(std::vector<Json>(9, p1.string())), failed("read policy approvedRoots must contain 1 to 8 paths")},
      {roots({p1.string(), 5}), failed("read policy approvedRoots entries must be strings")},
      {roots({long_root}), failed("read policy approved root is longer than 4096 bytes")},
      {roots({"srv/p1"}), failed("read policy approved root must be absolute with no '..': srv/p1")},
      {roots({(tree_ / "p2/../p1").string()}),
       failed("read policy approved root must be absolute with no '..': " + (tree_ / "p2/../p1").string())},
      {roots({p1.string(), (p1 / "app").string()}),
       failed("read policy approved roots overlap; list disjoint directories")},
      {roots({(p1 / "app").string(), p2.string(), p1.string()}),
       failed("read policy approved roots overlap; list disjoint directories")},
      {roots({p1.string(), p1.string() + "/"}),
       failed("read policy approved roots overlap; list disjoint directories")},
      {roots({"/Users/me"}), failed("read policy approved root is too broad: /Users/me")},
      {roots({"/Volumes/Disk/project"}),
       failed("read policy approved root is a system directory: /Volumes/Disk/project")},
      {roots({tree_.path().string()}),
       failed("read policy approved root overlaps ZORVIK_ROOT; approve a project directory outside the agent root")},
      {roots({(tree_ / "nothing").string()}),
       failed("read policy approved root does not exist: " + (tree_ / "nothing").string())},
      {roots({(tree_ / "link").string()}),
       failed("read policy approved root contains a symlink: " + (tree_ / "link").string())},
      {roots({(tree_ / "link/app").string()}),
       failed("read policy approved root contains a symlink: " + (tree_ / "link/app").string())},
      {roots({(tree_ / "file").string()}),
       failed("read policy approved root is not a directory: " + (tree_ / "file").string())},
      // The second root's fault ends the parse even though the first passed.
      {roots({p1.string(), (tree_ / "nothing").string()}),
       failed("read policy approved root does not exist: " + (tree_ / "nothing").string())},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.value), c.expected) << c.value.dump();
}

TEST_F(PolicyContent, DiskAndHomeScopesNeedTheirOneRoot) {
  const fs::path home = tree_ / "home";
  const std::string disk_msg = failed(R"(read policy scope "disk" needs approvedRoots to be exactly ["/"])");
  const std::string home_msg = failed(R"(read policy scope "home" needs approvedRoots to be exactly the home folder)");
  const auto scoped = [](const std::string& scope, const std::vector<Json>& list) {
    return nodes_testing::read_policy({}, {{"scope", scope}, {"approvedRoots", Json(list)}});
  };
  struct Case {
    std::optional<std::string> home_var;
    Json value;
    std::string expected;
  };
  const bool disk_denied = fsutil::full_disk_access() == fsutil::DiskAccess::Denied;
  const std::vector<Case> cases = {
      {home.string(), scoped("disk", {"/"}), granted({"/"}, agent(), disk_denied, "disk")},
      {home.string(), scoped("disk", {"//."}), granted({"/"}, agent(), disk_denied, "disk")},
      {home.string(), scoped("disk", {"/Users"}), disk_msg},
      {home.string(), scoped("disk", {"/", "/srv"}), disk_msg},
      {home.string(), scoped("disk", {}), disk_msg},
      {home.string(), scoped("disk", {Json(1)}), disk_msg},
      {home.string(), scoped("home", {home.string() + "/"}), granted({home}, agent(), disk_denied, "home")},
      {home.string() + "/.", scoped("home", {home.string()}), granted({home}, agent(), disk_denied, "home")},
      {home.string(), scoped("home", {(tree_ / "p1").string()}), home_msg},
      {std::nullopt, scoped("home", {home.string()}), home_msg},
      {"", scoped("home", {home.string()}), home_msg},
      {"/", scoped("home", {"/"}), home_msg},
      {"relative/home", scoped("home", {"/relative/home"}), home_msg},
      {(tree_ / "homelink").string(), scoped("home", {(tree_ / "homelink").string()}),
       failed("read policy approved root could not be opened: " + (tree_ / "homelink").string())},
  };
  for (const auto& c : cases) {
    zorvik::testing::ScopedEnv env;
    if (c.home_var) {
      env.set("HOME", *c.home_var);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(parse(c.value), c.expected) << c.value.dump() << " HOME=" << c.home_var.value_or("(unset)");
  }
}

TEST(PolicyRules, RejectRoot) {
  const fs::path agent = "/srv/zorvik";
  const std::optional<fs::path> home = fs::path("/srv/people/me");
  const std::string broad = "read policy approved root is too broad: ";
  const std::string system = "read policy approved root is a system directory: ";
  const std::string sensitive = "read policy approved root includes a credential or sensitive directory: ";
  const std::string agent_overlap =
      "read policy approved root overlaps ZORVIK_ROOT; approve a project directory outside the agent root";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", broad + "/"},
      {"/Users/me", broad + "/Users/me"},
      {"/home/me", broad + "/home/me"},
      {"/Users", broad + "/Users"},
      {"/tmp", broad + "/tmp"},
      {"/root", broad + "/root"},
      {"/home", broad + "/home"},
      {"/srv/people/me", broad + "/srv/people/me"},
      {"/srv/people", ""},
      {"/srv/people/me/work", ""},
      {"/Users/me/projects", ""},
      {"/USERS/me", ""},
      {"/tmp/x", system + "/tmp/x"},
      {"/Volumes/Disk/project", system + "/Volumes/Disk/project"},
      {"/usr/local/src", system + "/usr/local/src"},
      {"/Library", system + "/Library"},
      {"/private/var/x", system + "/private/var/x"},
      {"/Network/share", system + "/Network/share"},
      {"/root/x", system + "/root/x"},
      {"/srv/zorvik", agent_overlap},
      {"/srv/zorvik/nodes", agent_overlap},
      // A folder that holds the install root.
      {"/srv", agent_overlap},
      {"/srv/zorvik2", ""},
      {"/Users/me/.ssh", sensitive + "/Users/me/.ssh"},
      {"/Users/me/.ssh/inner", sensitive + "/Users/me/.ssh/inner"},
      {"/Users/me/Library/Keychains", sensitive + "/Users/me/Library/Keychains"},
      {"/Users/me/library/application support/app", sensitive + "/Users/me/library/application support/app"},
      {"/Users/me/Library/Caches", ""},
      {"/srv/code/.GIT", sensitive + "/srv/code/.GIT"},
      {"/srv/code/.config/gh", sensitive + "/srv/code/.config/gh"},
  };
  for (const auto& [candidate, expected] : cases) {
    auto r = policy::reject_root(candidate, agent, home);
    EXPECT_EQ(r ? std::string() : r.error(), expected) << candidate;
  }
  // Without a home folder only the fixed rules remain.
  EXPECT_TRUE(policy::reject_root("/srv/people/me", agent, std::nullopt));
}

TEST(PolicyRules, OverlapsAndOffDisk) {
  const std::vector<std::tuple<std::string, std::string, bool>> overlap_cases = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", true}, {"/", "/x", true},
      {"/a/b", "/a/bc", false}, {"/a/b", "/a/c", false},  {"/a/b/", "/a/b", true},
  };
  for (const auto& [a, b, expected] : overlap_cases) EXPECT_EQ(policy::overlaps(a, b), expected) << a << " " << b;

  const std::vector<std::pair<std::string, bool>> off_disk_cases = {
      {"/Volumes", true},   {"/Volumes/USB/x", true}, {"/net/host", true},   {"/Network", true},
      {"/dev/null", true},  {"/proc/1", true},        {"/sys/kernel", true}, {"/", false},
      {"/Volumesx", false}, {"/srv/Volumes", false},  {"/volumes", false},   {"/usr", false},
  };
  for (const auto& [p, expected] : off_disk_cases) EXPECT_EQ(policy::off_disk(p), expected) << p;
}

TEST(PolicyRules, InstallRootFromTheEnvironment) {
  struct Case {
    std::optional<std::string> root, data_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/r", "/d", "/r"},
      {std::nullopt, "/d", "/d"},
      {"", "/d", "/d"},
      {"/r\xFF", "/d", "/d"},
      {"", "", ZORVIK_SYSTEM_ROOT},
      {std::nullopt, std::nullopt, ZORVIK_SYSTEM_ROOT},
      // Taken as given: the load judges it.
      {"relative", std::nullopt, "relative"},
  };
  for (const auto& c : cases) {
    zorvik::testing::ScopedEnv env;
    c.root ? env.set("ZORVIK_ROOT", *c.root) : env.unset("ZORVIK_ROOT");
    c.data_dir ? env.set("ZORVIK_DATA_DIR", *c.data_dir) : env.unset("ZORVIK_DATA_DIR");
    EXPECT_EQ(policy::install_root(), fs::path(c.expected)) << c.root.value_or("(unset)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--load") return load_each(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
