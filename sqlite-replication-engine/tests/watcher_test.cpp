#include <gtest/gtest.h>

#include "source_fixture.hpp"
#include "sqlite_replication_engine/watcher.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication_engine;
using zorvik::sqlite_replication_engine::testing::SourceTest;

TEST_F(SourceTest, WatcherSeesOtherProcessesCommitsOnceAndNeverItsOwn) {
  app("CREATE TABLE items(id INTEGER PRIMARY KEY)");
  auto ro = open_source_ro(path);
  ASSERT_TRUE(ro) << ro.error().render();
  auto w = SourceChangeWatcher::create(*ro);
  ASSERT_TRUE(w) << w.error().render();
  EXPECT_FALSE(*w->has_changed(*ro));
  EXPECT_FALSE(*w->has_changed(*ro));

  app("INSERT INTO items VALUES(1)");
  EXPECT_TRUE(*w->has_changed(*ro));
  EXPECT_FALSE(*w->has_changed(*ro));

  // Commits through the watcher's own connection do not count.
  auto own = SourceChangeWatcher::create(conn);
  ASSERT_TRUE(own);
  ASSERT_TRUE(conn.exec("INSERT INTO items VALUES(2)"));
  EXPECT_FALSE(*own->has_changed(conn));
  EXPECT_TRUE(*w->has_changed(*ro));
}
