#pragma once
// The echo test plug-in installed as nodes/<domain>.so of a state root, with
// its install record in the root's registry, as an OTA install leaves it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "node/registry/registry.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

inline void install_echo_node(const std::filesystem::path& root, const std::string& domain) {
  namespace fs = std::filesystem;
  const fs::path path = root / "nodes" / (domain + ".so");
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::path(ZORVIK_TEST_NODE_DIR) / "test_node_echo.so", path, fs::copy_options::overwrite_existing);
  zorvik_agent::node::registry::NodeRecord record;
  record.domain = domain;
  record.version = "1.0.0";
  record.abi_version = 1;
  record.path = path.string();
  record.source = "ota";
  record.enabled = true;
  zorvik_agent::node::registry::InstallRecord provenance;
  provenance.sha256 = zorvik::sha256_hex(zorvik::testing::must(zorvik::read_file(path)));
  auto registry = zorvik::testing::must(zorvik_agent::node::registry::Registry::open(root / "data/registry.db"));
  ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(record, provenance));
}

}  // namespace zorvik_agent::testing
