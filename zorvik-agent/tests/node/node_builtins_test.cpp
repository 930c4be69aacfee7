// The built-in node domains and their projection into a real registry.db.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_version.hpp"
#include "common/sqlite.hpp"
#include "node/builtins.hpp"
#include "node/registry/registry.hpp"
#include "node_abi/records.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using node_abi::Capabilities;
using node_abi::Op;
using zorvik::testing::must;

class BuiltinNodesTest : public ::testing::Test {
 protected:
  fs::path registry_path() const { return root_ / "data/registry.db"; }
  zorvik_agent::node::registry::Registry registry() const {
    return must(zorvik_agent::node::registry::Registry::open(registry_path()));
  }
  std::map<std::string, zorvik_agent::node::registry::NodeRecord> rows() const {
    std::map<std::string, zorvik_agent::node::registry::NodeRecord> out;
    for (auto& r : must(registry().list())) out.emplace(r.domain, r);
    return out;
  }
  void sql(const std::string& statement) const {
    auto db = must(zorvik::sqlite::Database::open(registry_path()));
    auto done = db.exec(statement);
    ASSERT_TRUE(done) << done.error().render();
  }

  zorvik::testing::TempDir root_;
};

TEST(BuiltinDomains, OnlyTheFourServedDomainsAreSupported) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sbom", true},       {"hbom", true},  {"pbom", true}, {"rtc", true},
      {"ai-access", false}, {"SBOM", false}, {"", false},    {"lumbra-files", false},
  };
  for (const auto& [domain, supported] : cases) EXPECT_EQ(builtin_domain_supported(domain), supported) << domain;

  std::vector<std::string> order;
  for (const auto& entry : builtin_domains()) order.emplace_back(entry.domain);
  EXPECT_EQ(order, (std::vector<std::string>{"sbom", "hbom", "pbom", "rtc", "ai-access"}));
}

TEST_F(BuiltinNodesTest, FreshRootGetsFourBuiltinRowsWithTheirOperations) {
  ASSERT_TRUE(register_builtin_nodes(root_.path()));

  auto collect = [](std::uint64_t cadence) { return Op{"collect", true, cadence, std::nullopt}; };
  const std::map<std::string, std::vector<Op>> expected = {
      {"hbom", {collect(86'400)}},
      {"pbom", {collect(1'800)}},
      {"rtc", {collect(1'800), Op{"set_tracks", true, std::nullopt, std::nullopt}}},
      {"sbom", {collect(7'200)}},
  };
  auto stored = rows();
  ASSERT_EQ(stored.size(), expected.size());
  EXPECT_FALSE(stored.contains("ai-access"));
  for (const auto& [domain, ops] : expected) {
    SCOPED_TRACE(domain);
    ASSERT_TRUE(stored.contains(domain));
    const auto& row = stored.at(domain);
    EXPECT_EQ(row.source, "builtin");
    EXPECT_EQ(row.version, kAgentVersion);
    EXPECT_EQ(row.abi_version, 1u);
    EXPECT_EQ(row.path, "");
    EXPECT_EQ(row.health, "healthy");
    EXPECT_TRUE(row.enabled);
    EXPECT_EQ(row.signatures_json, "[]");
    EXPECT_FALSE(row.clsid.has_value());
    EXPECT_EQ(must(node_abi::from_json_text<Capabilities>(row.capabilities_json)), (Capabilities{1, domain, ops}));
  }
}

TEST_F(BuiltinNodesTest, ReRegistrationKeepsAnOperatorsDisabledFlagAndTakesTheNewVersion) {
  ASSERT_TRUE(register_builtin_nodes(root_.path()));
  ASSERT_TRUE(registry().set_enabled("hbom", false));
  sql("UPDATE nodes SET version = '0.0.1' WHERE domain = 'hbom'");

  ASSERT_TRUE(register_builtin_nodes(root_.path()));

  auto stored = rows();
  EXPECT_FALSE(stored.at("hbom").enabled);
  EXPECT_EQ(stored.at("hbom").version, kAgentVersion);
  EXPECT_TRUE(stored.at("sbom").enabled);
}

TEST_F(BuiltinNodesTest, DropsTheBuiltinRowOfADomainNoLongerServedAndKeepsOtherSources) {
  // A catalogue written by an agent that still served ai-access, beside a plug-in.
  auto reg = registry();
  zorvik_agent::node::registry::NodeRecord old_builtin;
  old_builtin.domain = "ai-access";
  old_builtin.version = "4.9.0";
  old_builtin.source = "builtin";
  zorvik_agent::node::registry::NodeRecord plugin;
  plugin.domain = "lumbra-files";
  plugin.version = "1.2.0";
  plugin.path = (root_ / "nodes/lumbra-files.so").string();
  plugin.source = "ota";
  plugin.enabled = false;
  ASSERT_TRUE(reg.reconcile_native_projection({old_builtin}));
  ASSERT_TRUE(reg.upsert_preserving_enabled_with_install(plugin, std::nullopt));
  auto plugin_before = rows().at("lumbra-files");

  ASSERT_TRUE(register_builtin_nodes(root_.path()));

  auto stored = rows();
  EXPECT_FALSE(stored.contains("ai-access"));
  ASSERT_TRUE(stored.contains("lumbra-files"));
  EXPECT_EQ(stored.at("lumbra-files"), plugin_before);
  EXPECT_EQ(stored.size(), 5u);
}

TEST_F(BuiltinNodesTest, AnUnopenableRegistryIsAnError) {
  root_.write("data", "not a folder");
  EXPECT_FALSE(register_builtin_nodes(root_.path()));
}

}  // namespace
}  // namespace zorvik_agent::node
