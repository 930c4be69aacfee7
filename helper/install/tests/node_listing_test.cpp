// The node listing: the built agent's own listing of a real registry, fake
// agents printing odd listings or sleeping past the limit falling back to
// the registry, the registry read while the agent holds it open in WAL mode,
// and the read-scope test.
#include <gmock/gmock.h>

#include <sqlite3.h>

#include "consent_fixture.hpp"
#include "install/node_listing.hpp"
#include "support/shared_install.hpp"

namespace zorvik::lumbra::testing {
namespace {

using Node = NodeListing::Node;

std::string describe(const std::optional<NodeListing>& listing) {
  if (!listing) return "nothing";
  std::string out;
  for (const auto& [domain, n] : listing->nodes)
    out += "node " + domain + " " + n.version + " " + n.health + (n.enabled ? " on" : " off") + ";";
  for (const auto& [domain, state] : listing->bundled) out += "bundled " + domain + " " + state + ";";
  for (const auto& [domain, detail] : listing->rejected) out += "rejected " + domain + " " + detail + ";";
  return out;
}

class NodeListingTest : public ConsentRoot {
 protected:
  // The listing as the test user's helper gets it, in the text of `describe`.
  std::string list(const std::string& binary, bool withRoot = true) const {
    return asTestUser([&] {
      return describe(nodeListing(environment(), binary, withRoot ? std::optional(root_.string()) : std::nullopt));
    });
  }
};

TEST_F(NodeListingTest, TheAgentListsTheRegistryAndOddListingsFallBackToIt) {
  install();
  const fs::path agent = placeAgent();
  registry({{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.2.0"}});

  // The agent lists its built-in domains beside the registry's rows.
  const auto real = list(agent.string());
  EXPECT_THAT(real, ::testing::HasSubstr("node lumbra-files 1.1.0 healthy on;"));
  EXPECT_THAT(real, ::testing::HasSubstr("node lumbra-shell 1.2.0 healthy on;"));

  const std::string fromRegistry = "node lumbra-files 1.1.0 healthy on;node lumbra-shell 1.2.0 healthy on;";
  const std::string nodes = R"("nodes":[{"domain":"x","version":"9","health":"healthy","enabled":true}])";
  const std::vector<std::pair<const char*, std::string>> odd = {
      {"schema 1.0", "echo '{\"schema\":1.0," + std::string(nodes) + ",\"bundled\":[]}'"},
      {"schema 2", "echo '{\"schema\":2," + std::string(nodes) + ",\"bundled\":[]}'"},
      {"no bundled", "echo '{\"schema\":1," + std::string(nodes) + "}'"},
      {"300 KiB",
       "head -c 307200 /dev/zero | tr '\\0' ' '; echo '{\"schema\":1," + std::string(nodes) + ",\"bundled\":[]}'"},
      {"status 1", "echo '{\"schema\":1," + std::string(nodes) + ",\"bundled\":[]}'; exit 1"},
      {"sleeping 6 s", "exec sleep 6"},
  };
  for (const auto& [name, body] : odd) {
    SCOPED_TRACE(name);
    // Each run names its working folder, the scratch folder, for the check below.
    const auto fake = fakeAgent("odd", "pwd >> \"$HOME/scratch-seen\"; " + body);
    EXPECT_EQ(list(fake.string()), fromRegistry);
    EXPECT_EQ(list(fake.string(), false), "nothing");  // the carried agent never reads a database
  }
  std::ifstream seen(home_ / "scratch-seen");
  int runs = 0;
  for (std::string scratch; std::getline(seen, scratch); ++runs) {
    EXPECT_THAT(scratch, ::testing::StartsWith("/tmp/zorvik-lumbra-version."));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch))) << scratch;
  }
  EXPECT_EQ(runs, 12);
  EXPECT_EQ(list("/nonexistent/agent"), fromRegistry);
}

TEST_F(NodeListingTest, EntriesAreReadByTheirRules) {
  install();
  const auto fake = fakeAgent("rules", R"(cat <<'E'
{"schema":1,"nodes":[{"domain":"a","version":"1","health":"healthy","enabled":true},
{"domain":"a","version":"2","health":"degraded","enabled":false},
{"domain":"b","version":"1","health":"healthy"},{"domain":"c","version":1,"health":"h","enabled":true}],
"bundled":[{"domain":"s","state":"installed"},{"domain":"s","state":"waiting_for_trust"},
{"domain":"t","state":"waiting_for_trust"},{"domain":"t","state":"installed"},
{"domain":"r","state":"rejected"},{"domain":"q","state":"rejected","detail":"unsigned"},{"domain":"z"}]}
E)");
  EXPECT_EQ(list(fake.string()),
            "node a 2 degraded off;bundled q rejected;bundled r rejected;bundled s installed;bundled t installed;"
            "rejected q unsigned;");
  // An empty listing is an answer, not a reason to fall back.
  EXPECT_EQ(list(fakeAgent("empty", R"(echo '{"schema":1,"nodes":[],"bundled":[]}')").string()), "");
}

TEST_F(NodeListingTest, TheRegistryIsReadOnlyAsAnOwnedFileWithRows) {
  install();
  registry({{"lumbra-files", "1.1.0"}});
  const fs::path db = root_ / "data" / "registry.db";
  // The agent holds the file open in WAL mode and commits a row after the
  // reader's connection would have been made: the fallback sees it.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE nodes SET version='1.1.1'", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const auto& e : fs::directory_iterator(root_ / "data")) chownTo(e.path(), "zorvik-test");
  auto read = [&] { return asTestUser([&] { return describe(registryListing(root_.string())); }); };
  EXPECT_EQ(read(), "node lumbra-files 1.1.1 healthy on;");
  sqlite3_close(writer);

  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "DELETE FROM nodes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(read(), "nothing");  // a table without rows

  fs::rename(db, root_ / "data" / "real.db");
  fs::create_symlink("real.db", db);
  chownTo(db, "zorvik-test");
  EXPECT_EQ(read(), "nothing");
}

// The install the launcher's and the agent's tests read too: the built
// agent's listing and the fallback both read its registry.
TEST_F(NodeListingTest, TheSharedInstallListsItsRegistryBothWays) {
  install();
  const fs::path agent = placeAgent();
  zorvik_agent::testing::seed_shared_install(root_);
  for (const auto& e : fs::directory_iterator(root_ / "data")) chownTo(e.path(), "zorvik-test");
  std::string shared;
  for (const auto& n : zorvik_agent::testing::kSharedNodes)
    shared += "node " + n.domain + " " + n.version + " " + n.health + (n.enabled ? " on;" : " off;");
  EXPECT_EQ(asTestUser([&] { return describe(registryListing(root_.string())); }), shared);
  const auto real = list(agent.string());
  for (const auto& n : zorvik_agent::testing::kSharedNodes)
    EXPECT_THAT(real, ::testing::HasSubstr("node " + n.domain + " " + n.version + " " + n.health +
                                           (n.enabled ? " on;" : " off;")));
}

TEST(ReadScopes, TheFilesPluginFromOnePointOneAndTheShellFromOnePointTwo) {
  auto listing = [](std::map<std::string, std::string> versions, std::map<std::string, std::string> bundled = {}) {
    NodeListing l;
    for (const auto& [d, v] : versions) l.nodes[d] = {v, "healthy", false};
    l.bundled = std::move(bundled);
    return std::optional(l);
  };
  struct Case {
    const char* name;
    std::optional<NodeListing> listing;
    bool scopes;
  };
  const std::vector<Case> cases = {
      {"no listing", std::nullopt, false},
      {"no nodes", listing({}), false},
      {"files 1.1.0", listing({{"lumbra-files", "1.1.0"}}), true},
      {"files 1.1.0-rc.1", listing({{"lumbra-files", "1.1.0-rc.1"}}), false},
      {"files unparsable", listing({{"lumbra-files", "one"}}), false},
      {"shell 1.1.9", listing({{"lumbra-files", "1.1.0"}, {"lumbra-shell", "1.1.9"}}), false},
      {"shell 1.2.0", listing({{"lumbra-files", "2.0.0"}, {"lumbra-shell", "1.2.0"}}), true},
      {"shell unparsable", listing({{"lumbra-files", "1.1.0"}, {"lumbra-shell", "x"}}), false},
      {"shell unlisted, waiting for trust",
       listing({{"lumbra-files", "1.1.0"}}, {{"lumbra-shell", "waiting_for_trust"}}), false},
      {"shell unlisted, rejected", listing({{"lumbra-files", "1.1.0"}}, {{"lumbra-shell", "rejected"}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Readiness::filesHasScopes(c.listing), c.scopes) << c.name;
}

}  // namespace
}  // namespace zorvik::lumbra::testing
