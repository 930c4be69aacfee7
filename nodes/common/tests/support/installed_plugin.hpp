#pragma once
// A built plug-in installed under a test install root as a deployment leaves
// it: the file copied to its place, its node row and install record (the
// file's digest) in the root's data/registry.db, so that the agent's node
// children load it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "node_registry/registry.hpp"

namespace nodes_testing {

inline void install_plugin(const std::filesystem::path& built, const std::filesystem::path& placed,
                           const std::filesystem::path& root, const std::string& domain,
                           const std::string& version) {
  std::filesystem::copy_file(built, placed);
  node_registry::NodeRecord record;
  record.domain = domain;
  record.version = version;
  record.path = placed.string();
  record.source = "ota";
  node_registry::InstallRecord install;
  install.sha256 = zorvik::sha256_hex(zorvik::read_file(placed).value());
  auto registry = node_registry::Registry::open(root / "data/registry.db");
  ASSERT_TRUE(registry) << registry.error().render();
  auto stored = registry->upsert_preserving_enabled_with_install(record, install);
  ASSERT_TRUE(stored) << stored.error().render();
}

}  // namespace nodes_testing
