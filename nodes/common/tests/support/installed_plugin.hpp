#pragma once
// A built plug-in installed under a test install root as a deployment leaves
// it: the file copied to its place, its node row and install record (the
// file's digest) in the root's data/registry.db, so that the agent's node
// children load it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "node/registry/registry.hpp"
#include "testing/env.hpp"

namespace nodes_testing {

inline void install_plugin(const std::filesystem::path& built, const std::filesystem::path& placed,
                           const std::filesystem::path& root, const std::string& domain, const std::string& version) {
  std::filesystem::copy_file(built, placed);
  zorvik_agent::node::registry::NodeRecord record;
  record.domain = domain;
  record.version = version;
  record.path = placed.string();
  record.source = "ota";
  zorvik_agent::node::registry::InstallRecord install;
  install.sha256 = zorvik::sha256_hex(zorvik::read_file(placed).value());
  auto registry = zorvik_agent::node::registry::Registry::open(root / "data/registry.db");
  ASSERT_TRUE(registry) << registry.error().render();
  auto stored = registry->upsert_preserving_enabled_with_install(record, install);
  ASSERT_TRUE(stored) << stored.error().render();
}

// The built zorvik-agent run with `args` as `user` under install root
// `root` (HOME set when `home` is given), `input` on its standard input; its
// one output line.
inline zorvik::Json run_agent(const std::string& user, const std::filesystem::path& root,
                              const std::vector<std::string>& args, const std::string& input = "",
                              const std::optional<std::filesystem::path>& home = std::nullopt) {
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path("zorvik-agent").string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZORVIK_ROOT", root.string()}, {"ZORVIK_DATA_DIR", std::nullopt}};
  if (home) o.env["HOME"] = home->string();
  o.stdin_data = input;
  o.run_as_user = user;
  auto run = zorvik::testing::run_process(o);
  EXPECT_EQ(run.status, 0) << run.err;
  auto line = zorvik::parse_json_strict(run.out);
  EXPECT_TRUE(line) << run.out << run.err;
  return line ? *line : zorvik::Json();
}

}  // namespace nodes_testing
