// The node registry's listing over real files: which paths are read, the
// rows in domain order with each column read when asked for, and where the
// visit stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sqlite.hpp"
#include "platform/registry_listing.hpp"
#include "testing/env.hpp"

namespace zorvik_core::platform::registry_listing {
namespace {

namespace sql = zorvik::sqlite;
using zorvik::testing::TempDir;

// The columns of `nodes` the listing reads, in another order than the query's.
constexpr const char* kTable =
    "CREATE TABLE nodes (enabled, domain, health, version, abi_version, source, installed_at, updated_at);";

void exec(const fs::path& path, const std::string& text) {
  auto db = sql::Database::open(path);
  ASSERT_TRUE(db) << db.error().render();
  ASSERT_TRUE(db->exec(text)) << text;
}

// "domain version health enabled;" per row visited, `limit` rows at most.
std::string visit(sql::Database& db, std::size_t limit = 100) {
  std::string out;
  std::size_t rows = 0;
  auto done = for_each_node(db, [&](const NodeRow& row) -> zorvik::Result<bool> {
    for (auto c : {NodeColumn::domain, NodeColumn::version, NodeColumn::health})
      out += std::string(row.is_null(c) ? "NULL" : ZV_TRY(row.text(c))) + " ";
    out += std::to_string(ZV_TRY(row.integer(NodeColumn::enabled))) + ";";
    return ++rows < limit;
  });
  if (!done) out += "error: " + done.error().render();
  return out;
}

TEST(RegistryListing, ReadsRowsInDomainOrderUntilTheVisitStops) {
  TempDir root;
  const fs::path path = registry_path(root.path());
  EXPECT_EQ(path, root / "data/registry.db");
  fs::create_directories(path.parent_path());
  exec(path, std::string(kTable) +
                 "INSERT INTO nodes VALUES (1, 'b', 'healthy', '2', 1, 'ota', 't', 't');"
                 "INSERT INTO nodes VALUES (0, 'a', 'degraded', '1', 1, 'ota', 't', 't');"
                 "INSERT INTO nodes VALUES (7, 'c', NULL, '3', 1, X'00', 't', 't');");
  auto db = open_for_listing(path);
  ASSERT_TRUE(db && *db);
  EXPECT_EQ(visit(**db), "a 1 degraded 0;b 2 healthy 1;c 3 NULL 7;");
  EXPECT_EQ(visit(**db, 2), "a 1 degraded 0;b 2 healthy 1;");

  // A column is read only when asked for: the blob source fails only its reader.
  std::string causes;
  auto done = for_each_node(**db, [&](const NodeRow& row) -> zorvik::Result<bool> {
    EXPECT_EQ(row.name(NodeColumn::source), "source");
    EXPECT_EQ(NodeRow::index(NodeColumn::source), 3);
    if (auto source = row.text(NodeColumn::source); !source) causes += source.error().message();
    return true;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(causes, "Invalid column type Blob at index: 3, name: source");
}

TEST(RegistryListing, WhatIsNotAListableRegistryReadsAsNothing) {
  TempDir root;
  fs::create_directories(root / "data");
  const fs::path path = registry_path(root.path());
  // Nothing there, or a folder there.
  EXPECT_EQ(*open_for_listing(path), std::nullopt);
  fs::create_directory(path);
  EXPECT_EQ(*open_for_listing(path), std::nullopt);
  fs::remove(path);

  // A database without the table has no rows; a link is followed unless
  // only an owned file may be read.
  exec(root / "data/real.db", "CREATE TABLE other (x)");
  fs::create_symlink("real.db", path);
  auto linked = open_for_listing(path);
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(visit(**linked), "");
  EXPECT_EQ(*open_for_listing(path, {.owned_file_only = true}), std::nullopt);
  auto owned = open_for_listing(root / "data/real.db", {.owned_file_only = true});
  ASSERT_TRUE(owned && *owned);

  // A file that is no database fails when first read.
  fs::remove(path);
  root.write("data/registry.db", std::string(4096, 'z'));
  auto garbage = open_for_listing(path);
  ASSERT_TRUE(garbage && *garbage);
  EXPECT_EQ(visit(**garbage), "error: file is not a database");
}

}  // namespace
}  // namespace zorvik_core::platform::registry_listing
