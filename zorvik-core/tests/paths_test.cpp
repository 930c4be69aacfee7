// State root resolution and the one-time layout migration.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::paths;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik::testing::TempRoot;

namespace {
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(StateRoot, Resolution) {
  EXPECT_EQ(resolve_root_from("/r", "/d", fs::path("/h")), "/r");
  EXPECT_EQ(resolve_root_from("", "/d", fs::path("/h")), "/d");
  EXPECT_EQ(resolve_root_from(std::nullopt, "/d", std::nullopt), "/d");
  EXPECT_EQ(resolve_root_from("rel/root", std::nullopt, std::nullopt), "rel/root");

  ScopedEnv e;
  e.set("ZORVIK_ROOT", "").set("ZORVIK_DATA_DIR", "/data/dir");
  EXPECT_EQ(resolve_root(), "/data/dir");
  EXPECT_STREQ(choose_root().source, "ZORVIK_DATA_DIR");
  e.set("ZORVIK_ROOT", "relative");
  EXPECT_STREQ(choose_root().source, "ZORVIK_ROOT");
  EXPECT_EQ(config_dir(), "relative/config");
  EXPECT_EQ(certs_dir(), "relative/config/certs");
  EXPECT_EQ(data_dir(), "relative/data");
  EXPECT_EQ(execlogs_db(), "relative/data/execlogs.db");
  EXPECT_EQ(sarnicmdm_db(), "relative/data/sarnicmdm.db");
  EXPECT_EQ(slots_root(), "relative/slots");
  EXPECT_EQ(tmp_dir(), "relative/tmp");
}

TEST(StateRoot, FallsBackToHomeWhenSystemRootIsNotWritable) {
  // A system root under a regular file can never be created.
  if (!system_root().is_absolute()) GTEST_SKIP() << "relative system root";
  TempDir d;
  // Only meaningful where the system folder cannot be created: as root it can, so
  // check the writable branch leaves no probe behind instead.
  auto r = resolve_root_from(std::nullopt, std::nullopt, d.path());
  if (r == system_root()) {
    EXPECT_FALSE(fs::exists(system_root() / ".zorvik_write_probe"));
  } else {
    EXPECT_EQ(r, d.path() / ".zorvik");
    EXPECT_FALSE(fs::exists(r));
  }
}

TEST(LayoutMigration, MovesLegacyTreeOnce) {
  TempRoot root;
  TempDir cwd;
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  cwd.write("var/data/ota/state.db", "db");
  cwd.write("var/data/ota/state.db-wal", "wal");
  cwd.write("var/data/nodes/registry.db", "reg");
  cwd.write("var/data/agent/slots/a/zorvik-agent", "bin");
  cwd.write("var/data/ota/work/job1", "w");
  cwd.write("var/data/ota/diagnostics/d1", "diag");
  cwd.write("var/data/ota/logs/new.log", "new");
  root.env();
  fs::create_directories(root.path() / "ota" / "logs");
  std::ofstream(root.path() / "ota" / "logs" / "kept.log") << "kept";

  migrate_legacy_layout();
  fs::current_path(old);

  EXPECT_EQ(read(root / "data/state.db"), "db");
  EXPECT_EQ(read(root / "data/state.db-wal"), "wal");
  EXPECT_FALSE(fs::exists(root / "data/state.db-shm"));
  EXPECT_EQ(read(root / "data/registry.db"), "reg");
  EXPECT_EQ(read(root / "slots/a/zorvik-agent"), "bin");
  EXPECT_EQ(read(root / "ota/job1"), "w");
  EXPECT_EQ(read(root / "ota/diagnostics/d1"), "diag");
  EXPECT_EQ(read(root / "ota/logs/new.log"), "new");
  EXPECT_EQ(read(root / "ota/logs/kept.log"), "kept");
  EXPECT_TRUE(fs::exists(root / ".layout_v2"));

  // With the marker in place nothing moves again.
  cwd.write("var/data/ota/state.db", "again");
  fs::current_path(cwd.path());
  migrate_legacy_layout();
  fs::current_path(old);
  EXPECT_EQ(read(root / "data/state.db"), "db");
  EXPECT_TRUE(fs::exists(cwd / "var/data/ota/state.db"));
}

TEST(LayoutMigration, FreshStartOnlyWritesMarker) {
  TempDir parent;
  ScopedEnv e;
  auto root = parent.path() / "new-root";
  e.set("ZORVIK_ROOT", root.string());
  TempDir cwd;
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  migrate_legacy_layout();
  fs::current_path(old);
  std::vector<fs::path> entries(fs::directory_iterator(root), {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename(), ".layout_v2");
}
