#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/sqlite.hpp"
#include "source/identity.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs as root and, below, again as the unprivileged user: the state file's
// mode and owner decide whether the store may be used.
class SourceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state::StateStore::open(dir_ / "state" / "state.db");
    ASSERT_TRUE(store) << store.error().render();
    SqliteReplicationConfig config;
    config.source_alias = "shop";
    config.source_db_path = source_.string();
    bindings_ = std::make_shared<RuntimeBindings>(config.source_db_path, *store, "root", config, nullptr,
                                                  zorvik_core::runtime::EventBus{}, 131072);
  }

  state::StateStore& store() { return *bindings_->state; }

  // A capture on a fresh writing connection; the connection stays open.
  Result<sqlite::Database> capture() {
    auto rw = open_runtime_source_rw(*bindings_);
    if (!rw) return std::unexpected(rw.error());
    ZV_TRY(capture_source_identity(*bindings_, *rw));
    return std::move(*rw);
  }

  std::int64_t quarantined(const std::string& reason) {
    auto db = sqlite::Database::open(dir_ / "state" / "state.db");
    auto stmt = db->prepare("SELECT count(*) FROM quarantined_work WHERE reason = ?1");
    EXPECT_TRUE(stmt && stmt->bind_all(reason) && *stmt->step());
    return *stmt->column<std::int64_t>(0);
  }

  // The source's own application writes to it once; a missing file is
  // created empty first, as the application's own open would.
  void writer_commits() {
    const fs::path stop = dir_ / "stop";
    for (const fs::path& p : {stop, source_}) {
      std::FILE* f = std::fopen(p.c_str(), "a");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    zorvik::testing::RunOptions o;
    o.args = {zorvik::testing::bin_path("zorvik-source-writer").string(), source_.string(), stop.string(), "1"};
    auto r = zorvik::testing::run_process(o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir dir_;
  fs::path source_ = dir_ / "source.db";
  std::shared_ptr<RuntimeBindings> bindings_;
};

}  // namespace

TEST_F(SourceIdentity, FirstCaptureRecordsAndASecondResetsNothing) {
  ASSERT_TRUE(store().enqueue_buffer("t", "x", "left from before", 0));
  bindings_->mark_schema_sent("t");
  auto rw = capture();
  ASSERT_TRUE(rw) << rw.error().render();
  auto id = *read_db_instance_id(*rw);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(*store().meta_value(state::kSourceDbIdentity), *id);
  EXPECT_EQ(*store().meta_value(state::kSourceFileIdentity), *state::file_identity(source_));
  EXPECT_EQ(quarantined("source incarnation changed"), 1);  // a fresh store counts as a new incarnation
  EXPECT_FALSE(bindings_->is_schema_sent("t"));
  EXPECT_TRUE(validate_runtime_source(*bindings_, *rw));

  ASSERT_TRUE(store().enqueue_buffer("t", "x", "queued", 0));
  bindings_->mark_schema_sent("t");
  auto again = capture();
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*read_db_instance_id(*again), id);
  EXPECT_EQ(store().peek_buffer("t", -1)->size(), 1u);
  EXPECT_EQ(quarantined("source incarnation changed"), 1);
  EXPECT_TRUE(bindings_->is_schema_sent("t"));
}

TEST_F(SourceIdentity, ANewIncarnationResetsExactlyOnce) {
  struct Case {
    const char* what;
    std::function<void()> replace;
  };
  const std::vector<Case> cases = {
      {"recreated by its application",
       [&] {
         fs::remove(source_);
         fs::remove(source_.string() + "-wal");
         fs::remove(source_.string() + "-shm");
         writer_commits();
       }},
      {"another file moved onto its path (same instance id)",
       [&] {
         const fs::path copy = dir_ / "copy.db";
         {
           auto db = sqlite::Database::open(source_);
           ASSERT_TRUE(db && db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
         }
         fs::copy_file(source_, copy);
         fs::rename(copy, source_);
       }},
  };
  writer_commits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = capture();  // stays open while the file is replaced
    ASSERT_TRUE(held) << held.error().render();
    const auto before = quarantined("source incarnation changed");
    ASSERT_TRUE(store().enqueue_buffer("t", "x", "old incarnation", 0));
    ASSERT_TRUE(store().set_journal_meta("t", "e", 5, "h"));
    c.replace();

    auto detached = validate_runtime_source(*bindings_, *held);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().render(), "sqlite source handle was detached from its configured path");

    auto fresh = sqlite_replication_engine::open_source_rw(source_);
    ASSERT_TRUE(fresh);
    auto refused = validate_runtime_source(*bindings_, *fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "sqlite source incarnation changed before replication operation");

    ASSERT_TRUE(capture());
    EXPECT_EQ(quarantined("source incarnation changed"), before + 1);
    EXPECT_TRUE(store().peek_buffer("t", -1)->empty());
    EXPECT_EQ(*store().journal_meta("t"), state::JournalMeta{});
    EXPECT_TRUE(validate_runtime_source(*bindings_, *fresh));
    ASSERT_TRUE(capture());
    EXPECT_EQ(quarantined("source incarnation changed"), before + 1);
  }
}

TEST_F(SourceIdentity, HandlesAndStoresThatLeftTheirPath) {
  auto rw = capture();
  ASSERT_TRUE(rw) << rw.error().render();
  auto ro = sqlite_replication_engine::open_source_ro(source_);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(validate_runtime_source_pair(*bindings_, *rw, *ro));
  EXPECT_EQ(*sqlite_connection_has_moved(*rw), false);

  fs::rename(source_, dir_ / "away.db");
  EXPECT_EQ(*sqlite_connection_has_moved(*rw), true);
  auto st = validate_runtime_source(*bindings_, *rw);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "sqlite source handle was detached from its configured path");
  auto pair = validate_runtime_source_pair(*bindings_, *rw, *ro);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().render(), "sqlite source handle was detached from its configured path");
  fs::rename(dir_ / "away.db", source_);

  fs::rename(dir_ / "state" / "state.db", dir_ / "state" / "moved.db");
  auto owned = validate_runtime_source(*bindings_, *rw);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().render(), "replication state database was replaced while open");
}

TEST_F(SourceIdentity, ManagedSourcesAreNeverCreatedAndTheStoreKeepsItsAlias) {
  ASSERT_TRUE(bind_runtime_source_owner(*bindings_));
  EXPECT_EQ(*store().meta_value(state::kSourceOwnerAlias), "shop");
  EXPECT_EQ(*store().meta_value(state::kSourceIntendedPath), source_.string());

  SqliteReplicationConfig renamed = bindings_->config;
  renamed.source_alias = "";
  renamed.managed = true;
  RuntimeBindings other(renamed.source_db_path, bindings_->state, "root", renamed, nullptr,
                        zorvik_core::runtime::EventBus{}, 131072);
  auto st = bind_runtime_source_owner(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), R"(state database belongs to source alias "shop", not "default")");

  auto missing = open_runtime_source_rw(other);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(source_));
  ASSERT_TRUE(open_runtime_source_rw(*bindings_));
  EXPECT_TRUE(fs::exists(source_));
  ASSERT_TRUE(open_runtime_source_rw(other));
}

TEST(SourceIdentityAsUnprivilegedUser, IdentityTestsPassThere) {
  auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and an unprivileged user";
  // The writer is run from a copy the user can reach.
  zorvik::testing::TempDir bin;
  fs::permissions(bin.path(), fs::perms(0755));
  fs::copy_file(zorvik::testing::bin_path("zorvik-source-writer"), bin / "zorvik-source-writer");
  fs::permissions(bin / "zorvik-source-writer", fs::perms(0755));
  zorvik::testing::RunOptions o;
  o.args = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SourceIdentity.*"};
  o.env["ZORVIK_BIN_DIR"] = bin.path().string();
  o.run_as_user = *user;
  auto r = zorvik::testing::run_process(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 4 tests"));
}
