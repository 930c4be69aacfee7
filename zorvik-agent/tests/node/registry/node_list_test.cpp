// `zorvik-agent nodes --json`: the real executable over a real registry.db
// and state.db under temporary install roots.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "node/bundled/bundled_store.hpp"
#include "node/registry/registry.hpp"
#include "store/database.hpp"
#include "support/shared_install.hpp"
#include "support/trust_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using zorvik::testing::must;
using zorvik::testing::ProcessResult;
using zorvik::testing::TempDir;

constexpr const char* kUsage = "usage: zorvik-agent nodes --json [--root <dir>]\n";
constexpr const char* kEmpty = R"({"bundled":[],"nodes":[],"schema":1})"
                               "\n";

using Env = std::map<std::string, std::optional<std::string>>;

ProcessResult nodes(std::vector<std::string> args, Env env = {}, std::optional<std::string> user = std::nullopt) {
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path("zorvik-agent").string(), "nodes"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZORVIK_ROOT", std::nullopt}, {"ZORVIK_LOG_FILE", std::nullopt}, {"NO_COLOR", "1"}};
  for (auto& [k, v] : env) o.env[k] = v;
  o.run_as_user = std::move(user);
  return zorvik::testing::run_process(o);
}

void exec(const fs::path& db, const std::string& sql_text) {
  auto conn = must(sql::Database::open(db));
  auto done = conn.exec(sql_text);
  ASSERT_TRUE(done) << done.error().render();
}

// Registers `domain` in the root's registry.db as an installer does, with
// fixed times so that the listing can be compared whole.
void add_node(const fs::path& root, const std::string& domain, const std::string& version, const std::string& source) {
  const fs::path db = root / "data/registry.db";
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(db));
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = domain;
    record.version = version;
    record.path = (root / "nodes" / (domain + ".so")).string();
    record.source = source;
    auto stored = registry.upsert_preserving_enabled_with_install(record, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().render();
  }
  exec(db,
       "UPDATE nodes SET installed_at = '2026-01-02T03:04:05Z', updated_at = '2026-01-02T03:04:06Z' "
       "WHERE domain = '" +
           domain + "'");
}

std::string one_node_listing(const std::string& domain) {
  return R"({"bundled":[],"nodes":[{"abi_version":1,"domain":")" + domain +
         R"(","enabled":true,"health":"unknown","installed_at":"2026-01-02T03:04:05Z","source":"ota",)"
         R"("updated_at":"2026-01-02T03:04:06Z","version":"1.0.0"}],"schema":1})"
         "\n";
}

TEST(NodesCommand, ArgumentsAndRoots) {
  TempDir arg_root, env_root, empty_root;
  add_node(arg_root.path(), "from.arg", "1.0.0", "ota");
  add_node(env_root.path(), "from.env", "1.0.0", "ota");
  const std::string A = arg_root.path().string(), E = env_root.path().string(), Z = empty_root.path().string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_root;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, E, 1, "", std::string("Error: ") + kUsage},
      {{"--root", A}, E, 1, "", std::string("Error: ") + kUsage},
      {{"--json"}, std::nullopt, 1, "", "Error: set ZORVIK_ROOT or pass --root <dir>\n"},
      {{"--json"}, "", 1, "", "Error: set ZORVIK_ROOT or pass --root <dir>\n"},
      {{"--json"}, E, 0, one_node_listing("from.env"), ""},
      {{"--json", "--root", A}, E, 0, one_node_listing("from.arg"), ""},
      {{"--root", Z, "--json", "--root", A}, std::nullopt, 0, one_node_listing("from.arg"), ""},
      {{"--json", "--root", Z}, E, 0, kEmpty, ""},
      // "--json" is taken as the root, so it was never seen.
      {{"--root", "--json"}, E, 1, "", std::string("Error: ") + kUsage},
      {{"--json", "--root"}, E, 1, "", "Error: --root needs a directory\n"},
      {{"--json", "bogus"}, E, 1, "", "Error: unknown argument: bogus\n"},
      {{"bogus", "--help"}, E, 1, "", "Error: unknown argument: bogus\n"},
      {{"--help", "bogus"}, std::nullopt, 0, "", kUsage},
      {{"--json", "-h"}, E, 0, "", kUsage},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("nodes" + shown + (c.env_root ? " with ZORVIK_ROOT=" + *c.env_root : ""));
    auto r = nodes(c.args, {{"ZORVIK_ROOT", c.env_root}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(NodesCommand, MissingFilesAndTablesListNothingAndWriteNothing) {
  TempDir bare, no_tables, folders;
  struct Case {
    const char* name;
    const fs::path& root;
  } cases[] = {{"no data folder", bare.path()},
               {"databases without the tables", no_tables.path()},
               {"folders where the databases would be", folders.path()}};
  fs::create_directories(no_tables / "data");
  exec(no_tables / "data/registry.db", "CREATE TABLE other (x)");
  // The state store's own schema has no bundled-node table until first use.
  must(zorvik_agent::store::Database::open(no_tables / "data/state.db"));
  fs::create_directories(folders / "data/registry.db");
  fs::create_directories(folders / "data/state.db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = nodes({"--json", "--root", c.root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kEmpty);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(bare / "data"));
}

TEST(NodesCommand, ListsBothTablesSortedAndCompact) {
  TempDir root;
  const fs::path registry_db = root / "data/registry.db";
  const fs::path state_db = root / "data/state.db";
  add_node(root.path(), "zeta.node", "2.0.0", "ota");
  add_node(root.path(), "alpha.node", "1.0.0", "bundled");
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_db));
    ASSERT_TRUE(registry.set_enabled("zeta.node", false));
    ASSERT_TRUE(registry.set_health("zeta.node", node_abi::HealthStatus::degraded, "2026-01-03T00:00:00Z"));
  }
  // Any stored value but 0 is enabled. The flag's change moved the time.
  exec(registry_db,
       "UPDATE nodes SET enabled = 5 WHERE domain = 'alpha.node';"
       "UPDATE nodes SET updated_at = '2026-01-02T03:04:06Z'");
  auto opened = zorvik_agent::testing::open_trust_store(state_db);
  ASSERT_TRUE(opened);
  auto store = std::make_shared<zorvik_agent::node::bundled::BundledNodeStore>(opened->database(), opened);
  ASSERT_TRUE(store->put_bundled_node(std::string(64, 'b'), "alpha.node", "1.0.0", "failed", "bad \"sig\"\nmore"));
  ASSERT_TRUE(store->put_bundled_node(std::string(64, 'a'), "alpha.node", "0.9.0", "installed", ""));
  exec(state_db, "UPDATE ota_bundled_nodes SET updated_at = '2026-01-04T00:00:00Z'");

  const std::string expected =
      R"({"bundled":[)"
      R"({"detail":"","domain":"alpha.node","node_version":"0.9.0","sha256":")" +
      std::string(64, 'a') +
      R"(","state":"installed","updated_at":"2026-01-04T00:00:00Z"},)"
      R"({"detail":"bad \"sig\"","domain":"alpha.node","node_version":"1.0.0","sha256":")" +
      std::string(64, 'b') +
      R"(","state":"failed","updated_at":"2026-01-04T00:00:00Z"}],)"
      R"("nodes":[)"
      R"({"abi_version":1,"domain":"alpha.node","enabled":true,"health":"unknown",)"
      R"("installed_at":"2026-01-02T03:04:05Z","source":"bundled","updated_at":"2026-01-02T03:04:06Z",)"
      R"("version":"1.0.0"},)"
      R"({"abi_version":1,"domain":"zeta.node","enabled":false,"health":"degraded",)"
      R"("installed_at":"2026-01-02T03:04:05Z","source":"ota","updated_at":"2026-01-02T03:04:06Z",)"
      R"("version":"2.0.0"}],)"
      R"("schema":1})"
      "\n";
  // While the agent holds both databases open, and after it has closed them.
  std::optional<zorvik_agent::node::registry::Registry> registry =
      must(zorvik_agent::node::registry::Registry::open(registry_db));
  auto open = nodes({"--json", "--root", root.path().string()});
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, expected);
  store.reset();
  registry.reset();
  auto closed = nodes({"--json", "--root", root.path().string()});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out, expected);
}

TEST(NodesCommand, DetailIsItsFirstLineCutTo300Characters) {
  TempDir root;
  const std::string e_acute = "\xC3\xA9";
  std::string two_byte_301, two_byte_300;
  for (int i = 0; i < 301; ++i) two_byte_301 += e_acute;
  for (int i = 0; i < 300; ++i) two_byte_300 += e_acute;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first\nsecond", "first"},
      {"windows\r\nnext", "windows"},
      {"\nonly a second line", ""},
      {"", ""},
      {"no line feed\r", "no line feed\r"},
      {std::string(300, 'x') + "\nrest", std::string(300, 'x')},
      {std::string(400, 'y') + "\nrest", std::string(300, 'y')},
      {two_byte_301, two_byte_300},
  };
  auto opened = zorvik_agent::testing::open_trust_store(root / "data/state.db");
  ASSERT_TRUE(opened);
  auto store = std::make_shared<zorvik_agent::node::bundled::BundledNodeStore>(opened->database(), opened);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Domains in case order; one digest each.
    ASSERT_TRUE(store->put_bundled_node(std::string(63, 'a') + std::to_string(i), fmt::format("d{}", i), "1", "failed",
                                        cases[i].first));
  }
  auto r = nodes({"--json", "--root", root.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto listing = must(zorvik::parse_json_strict(r.out));
  ASSERT_EQ(listing["bundled"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + zorvik::quoted(cases[i].first).substr(0, 40));
    EXPECT_EQ(listing["bundled"][i]["detail"], cases[i].second);
  }
}

TEST(NodesCommand, UnreadableRowsFailTheCommandUnderTheirTable) {
  struct Case {
    const char* name;
    std::string registry_sql, state_sql;  // run on data/registry.db, data/state.db when not empty
    std::string garbage_registry;         // written as data/registry.db when not empty
    std::string err;
  };
  const std::string bundled_table =
      "CREATE TABLE ota_bundled_nodes (sha256, domain, node_version, state, detail, updated_at);";
  const std::string nodes_table =
      "CREATE TABLE nodes (domain, version, abi_version, source, health, enabled, installed_at, updated_at);";
  const std::vector<Case> cases = {
      {"abi_version as text", nodes_table + "INSERT INTO nodes VALUES ('d','1','one','ota','unknown',1,'t','t')", "",
       "", "Error: read node registry\n\nCaused by:\n    Invalid column type Text at index: 2, name: abi_version\n"},
      {"enabled missing", nodes_table + "INSERT INTO nodes VALUES ('d','1',1,'ota','unknown',NULL,'t','t')", "", "",
       "Error: read node registry\n\nCaused by:\n    Invalid column type Null at index: 5, name: enabled\n"},
      {"domain not UTF-8",
       nodes_table + "INSERT INTO nodes VALUES (CAST(X'FF' AS TEXT),'1',1,'ota','unknown',1,'t','t')", "", "",
       "Error: read node registry\n\nCaused by:\n    Invalid UTF-8 text at index: 0, name: domain\n"},
      {"detail missing", "", bundled_table + "INSERT INTO ota_bundled_nodes VALUES ('s','d','1','failed',NULL,'t')", "",
       "Error: read bundled node outcomes\n\nCaused by:\n    Invalid column type Null at index: 4, name: detail\n"},
      {"registry that is no database", "", "", std::string(4096, 'z'),
       "Error: read node registry\n\nCaused by:\n    file is not a database\n"},
      {"a column missing", "CREATE TABLE nodes (domain, version)", "", "",
       "Error: read node registry\n\nCaused by:\n    no such column: abi_version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "data");
    if (!c.registry_sql.empty()) exec(root / "data/registry.db", c.registry_sql);
    if (!c.state_sql.empty()) exec(root / "data/state.db", c.state_sql);
    if (!c.garbage_registry.empty()) root.write("data/registry.db", c.garbage_registry);
    auto r = nodes({"--json", "--root", root.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The install the launcher's and the helper's tests read too.
TEST(NodesCommand, ListsTheSharedInstall) {
  TempDir root;
  zorvik_agent::testing::seed_shared_install(root.path());
  auto r = nodes({"--json", "--root", root.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto listing = must(zorvik::parse_json_strict(r.out));
  EXPECT_EQ(listing["bundled"].size(), 0u);  // the seed image has no such table
  const auto& shared = zorvik_agent::testing::kSharedNodes;
  ASSERT_EQ(listing["nodes"].size(), shared.size());
  for (std::size_t i = 0; i < shared.size(); ++i) {
    SCOPED_TRACE(shared[i].domain);
    const auto& node = listing["nodes"][i];
    EXPECT_EQ(node["domain"], shared[i].domain);
    EXPECT_EQ(node["version"], shared[i].version);
    EXPECT_EQ(node["health"], shared[i].health);
    EXPECT_EQ(node["enabled"], shared[i].enabled);
    EXPECT_EQ(node["source"], "bundled");
    EXPECT_EQ(node["abi_version"], 1);
  }
}

TEST(NodesCommand, RegistryTheUserCannotOpen) {
  auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to switch to an ordinary user";
  TempDir root;
  add_node(root.path(), "locked.node", "1.0.0", "ota");
  const fs::path db = root / "data/registry.db";
  fs::permissions(root.path(), static_cast<fs::perms>(0755));
  fs::permissions(root / "data", static_cast<fs::perms>(0755));
  fs::permissions(db, static_cast<fs::perms>(0600));
  // The agent's start resolves its own root before any command; this one is
  // writable by nobody but root, as the listed root may be.
  auto r = nodes({"--json", "--root", root.path().string()}, {{"ZORVIK_ROOT", root.path().string()}}, *user);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read node registry\n\nCaused by:\n    open " + db.string() +
                       " read-only\n    unable to open database file\n");
}

}  // namespace
