// Removing an installed node plug-in: its file under the agent root and its
// rows in a real data/registry.db.

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "node/install/node_module.hpp"
#include "node/registry/registry.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node::install {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::must;

class UnregisterNode : public ::testing::Test {
 protected:
  fs::path registry_path() const { return root_ / "data/registry.db"; }

  // Registers `domain` with its plug-in at `path` (which need not exist).
  void add(const std::string& domain, const fs::path& path) {
    zorvik_agent::node::registry::NodeRecord row;
    row.domain = domain;
    row.version = "1.0.0";
    row.path = path.string();
    row.source = "ota";
    zorvik_agent::node::registry::InstallRecord install;
    install.sha256 = std::string(64, 'a');
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(row, install));
  }
  bool registered(const std::string& domain) {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    return must(registry.get(domain)).has_value() || must(registry.install_record(domain)).has_value();
  }

  zorvik::testing::TempDir root_;
};

TEST_F(UnregisterNode, RemovesFileAndRows) {
  fs::path present = root_.write("nodes/a.so", "plug-in");
  add("test.present", present);
  add("test.missing", root_ / "nodes/gone.so");
  add("test.other", root_.write("nodes/b.so", "plug-in"));

  for (const char* domain : {"test.present", "test.missing", "test.never"}) {
    auto notes = unregister_node(root_.path(), domain);
    ASSERT_TRUE(notes) << domain << ": " << notes.error().render();
    EXPECT_TRUE(notes->empty()) << domain;
    EXPECT_FALSE(registered(domain)) << domain;
  }
  EXPECT_FALSE(fs::exists(present));
  EXPECT_TRUE(registered("test.other"));
  EXPECT_TRUE(fs::exists(root_ / "nodes/b.so"));
}

TEST_F(UnregisterNode, FileThatCannotBeDeletedBecomesANote) {
  // A non-empty folder where the plug-in file should be: every attempt fails.
  fs::path stuck = root_ / "nodes/stuck.so";
  root_.write("nodes/stuck.so/inside", "x");
  add("test.stuck", stuck);
  auto notes = unregister_node(root_.path(), "test.stuck");
  ASSERT_TRUE(notes) << notes.error().render();
  EXPECT_EQ(*notes, std::vector<std::string>{"failed to delete " + stuck.string() + ": Directory not empty"});
  EXPECT_FALSE(registered("test.stuck"));
  EXPECT_TRUE(fs::exists(stuck / "inside"));
}

TEST_F(UnregisterNode, Refusals) {
  auto reserved = unregister_node(root_.path(), "rtc");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(),
            "NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: rtc is part of the Zorvik binary; disconnect or pause access "
            "instead");
  EXPECT_FALSE(fs::exists(registry_path()));

  // A registry that cannot be opened.
  fs::create_directories(registry_path());
  EXPECT_FALSE(unregister_node(root_.path(), "test.any"));
}

}  // namespace
}  // namespace zorvik_agent::node::install
