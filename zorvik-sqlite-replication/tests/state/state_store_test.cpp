#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "state/state_store.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication::state;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<StateStore> open_store(const fs::path& path) {
  auto s = StateStore::open(path);
  EXPECT_TRUE(s) << s.error().render();
  return s ? *s : nullptr;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> column_names(const fs::path& db_path, const std::string& table) {
  auto db = sqlite::Database::open(db_path);
  EXPECT_TRUE(db);
  auto stmt = db->prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  EXPECT_TRUE(stmt);
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(*stmt->column<std::string>(0));
  return out;
}

class UmaskZero {
 public:
  UmaskZero() : old_(::umask(0)) {}
  ~UmaskZero() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// Behaviour decided by modes and ownership: run as root and again, below,
// as the unprivileged user.
TEST(StateStoreFiles, OpenCreatesPrivateFolderChainAndFile) {
  TempDir dir;
  const fs::path path = dir / "a/b/c/state.db";
  {
    UmaskZero umask0;
    auto store = open_store(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_meta_value("k", "v"));
  }
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto stmt =
      db->prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  ASSERT_TRUE(stmt);
  std::vector<std::string> tables;
  while (*stmt->step()) tables.push_back(*stmt->column<std::string>(0));
  EXPECT_EQ(tables, (std::vector<std::string>{"telemetry_seq", "journal_meta", "known_schemas", "lineage_pause",
                                              "buffer", "meta", "cloud_versions", "pending_upload", "quarantined_work",
                                              "outgoing_intent", "capture_selection"}));

  auto again = open_store(path);  // the upgrade statements now fail quietly
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->meta_value("k"), "v");
  EXPECT_TRUE(again->ensure_owned());
}

TEST(StateStoreFiles, ForeignModeOrOwnerIsRefusedUnchanged) {
  TempDir dir;
  const fs::path path = dir / "state.db";
  auto store = open_store(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_owned());

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto wide = store->ensure_owned();
  ASSERT_FALSE(wide);
  EXPECT_THAT(wide.error().render(), ::testing::HasSubstr("has mode 0644; only its owner may have access"));
  EXPECT_EQ(mode_of(path), 0644u);

  // Opening refuses it before the schema script writes anything.
  const fs::path other = dir / "other.db";
  {
    auto db = sqlite::Database::open(other);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE mine(x)"));
  }
  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  const std::string before = zorvik::testing::read_all(other);
  auto refused = StateStore::open(other);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().render(), ::testing::HasSubstr("has mode 0640"));
  EXPECT_EQ(zorvik::testing::read_all(other), before);
  EXPECT_EQ(mode_of(other), 0640u);

  if (::geteuid() != 0) return;
  auto user = zorvik::testing::unprivileged_user();
  if (!user) return;
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
  auto foreign = store->ensure_owned();
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().render(), ::testing::HasSubstr(fmt::format("belongs to uid {}, not 0", pw->pw_uid)));
  auto reopened = StateStore::open(path);
  ASSERT_FALSE(reopened);
  EXPECT_THAT(reopened.error().render(), ::testing::HasSubstr("belongs to uid"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
}

TEST(StateStoreFiles, AFileMovedFromUnderTheHandleIsNoLongerOwned) {
  struct Case {
    const char* what;
    void (*move)(const fs::path& path);
  };
  const std::vector<Case> cases = {
      {"renamed", [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"copied onto a new inode",
       [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".copy");
         fs::rename(p.string() + ".copy", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "state.db";
    auto store = open_store(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_meta_value("before", "1"));
    c.move(path);
    auto st = store->ensure_owned();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), "replication state database was replaced while open");
  }
}

TEST(StateStoreAsUnprivilegedUser, FileTestsPassThere) {
  auto user = zorvik::testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and an unprivileged user";
  zorvik::testing::RunOptions o;
  o.args = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=StateStoreFiles.*"};
  o.run_as_user = *user;
  auto r = zorvik::testing::run_process(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 3 tests"));
}

TEST(StateStoreUpgrade, AnOldSchemaFileGainsItsColumns) {
  TempDir dir;
  const fs::path path = dir / "old.db";
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE pending_upload (batch_id TEXT NOT NULL PRIMARY KEY, source_table TEXT NOT NULL, "
        "segment_kind TEXT NOT NULL, object_data BLOB NOT NULL, last_commit_seq INTEGER, journal_epoch TEXT, "
        "schema_hash TEXT);"
        "CREATE TABLE outgoing_intent (source_table TEXT PRIMARY KEY, intent_kind TEXT NOT NULL, topic TEXT NOT NULL, "
        "payload BLOB NOT NULL, last_commit_seq INTEGER NOT NULL, journal_epoch TEXT NOT NULL, schema_hash TEXT NOT "
        "NULL, next_batch_seq INTEGER NOT NULL DEFAULT 0, cursor_ts TEXT NOT NULL DEFAULT '', cursor_row_id TEXT NOT "
        "NULL DEFAULT '');"
        "INSERT INTO pending_upload VALUES('b1', 't', 'rows', x'00', 4, 'e', 'h');"
        "INSERT INTO outgoing_intent(source_table, intent_kind, topic, payload, last_commit_seq, journal_epoch, "
        "schema_hash) VALUES('t', 'rows', 'x', x'01', 3, 'e', 'h');"));
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(open_store(path));
  EXPECT_EQ(column_names(path, "pending_upload"),
            (std::vector<std::string>{"batch_id", "source_table", "segment_kind", "object_data", "last_commit_seq",
                                      "journal_epoch", "schema_hash", "source_alias", "config_generation",
                                      "config_policy_id", "config_policy_revision", "selection_json"}));
  EXPECT_EQ(column_names(path, "outgoing_intent"),
            (std::vector<std::string>{"source_table", "intent_kind", "topic", "payload", "last_commit_seq",
                                      "journal_epoch", "schema_hash", "next_batch_seq", "cursor_ts", "cursor_row_id",
                                      "source_row_id", "cursor_ts_raw"}));
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto up = db->prepare(
      "SELECT source_alias, config_generation, config_policy_id, config_policy_revision, selection_json, batch_id "
      "FROM pending_upload");
  ASSERT_TRUE(up && *up->step());
  EXPECT_EQ(*up->column<std::string>(0), "");
  EXPECT_EQ(*up->column<std::int64_t>(1), 0);
  EXPECT_EQ(*up->column<std::string>(2), "");
  EXPECT_EQ(*up->column<std::int64_t>(3), 0);
  EXPECT_EQ(*up->column<std::string>(4), "");
  EXPECT_EQ(*up->column<std::string>(5), "b1");
  auto in = db->prepare("SELECT source_row_id, cursor_ts_raw, last_commit_seq FROM outgoing_intent");
  ASSERT_TRUE(in && *in->step());
  EXPECT_EQ(*in->column<std::int64_t>(0), 0);
  EXPECT_EQ(*in->column<std::string>(1), "");
  EXPECT_EQ(*in->column<std::int64_t>(2), 3);
}

TEST(StateStoreDetach, TheCommitCheckNoticesAMovedFile) {
  TempDir dir;
  const fs::path path = dir / "state.db";
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(ensure_connection_attached(*db));
  fs::rename(path, dir / "elsewhere.db");
  auto st = ensure_connection_attached(*db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "replication state database handle detached before commit");
}

TEST(StateStoreTelemetry, SequenceCursorAndRowIdText) {
  TempDir dir;
  auto s = open_store(dir / "state.db");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->next_batch_seq("t"), 1);
  EXPECT_EQ(*s->next_batch_seq("t"), 1);  // reading never advances it
  EXPECT_EQ(*s->telemetry_cursor("t"), std::pair(std::string(), std::string()));
  EXPECT_EQ(*s->telemetry_cursor("absent"), std::pair(std::string(), std::string()));
  ASSERT_TRUE(s->advance_batch_seq("t", 7, "2026-01-01T00:00:00Z", "r9"));
  EXPECT_EQ(*s->next_batch_seq("t"), 7);
  EXPECT_EQ(*s->telemetry_cursor("t"), std::pair(std::string("2026-01-01T00:00:00Z"), std::string("r9")));
  ASSERT_TRUE(s->advance_batch_seq("fresh", 3, "a", "b"));
  EXPECT_EQ(*s->next_batch_seq("fresh"), 3);

  struct Case {
    std::string text;
    std::int64_t value;
  };
  for (const Case& c : std::vector<Case>{{"+5", 5},
                                         {"-3", -3},
                                         {"12a", 0},
                                         {"-", 0},
                                         {"+", 0},
                                         {"", 0},
                                         {" 5", 0},
                                         {"+-5", 0},
                                         {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                         {"9223372036854775808", 0},
                                         {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}}) {
    ASSERT_TRUE(s->set_meta_value("telemetry_src_rowid:t", c.text));
    EXPECT_EQ(*s->telemetry_source_row_id("t"), c.value) << c.text;
  }
  EXPECT_EQ(*s->telemetry_source_row_id("none"), 0);
  ASSERT_TRUE(s->set_telemetry_source_row_id("t", -42));
  EXPECT_EQ(*s->meta_value("telemetry_src_rowid:t"), "-42");
  EXPECT_EQ(*s->telemetry_ts_raw("t"), "");
  ASSERT_TRUE(s->set_telemetry_ts_raw("t", "1700000000.5"));
  EXPECT_EQ(*s->meta_value("telemetry_ts_raw:t"), "1700000000.5");
}

TEST(StateStoreFlags, OnlyTheTextOneCounts) {
  TempDir dir;
  auto s = open_store(dir / "state.db");
  ASSERT_TRUE(s);
  struct Flag {
    std::string prefix;
    Status (StateStore::*mark)(std::string_view);
    Result<bool> (StateStore::*read)(std::string_view);
    Status (StateStore::*clear)(std::string_view);
  };
  const std::vector<Flag> flags = {
      {"telemetry_snapshot_done:", &StateStore::mark_telemetry_snapshot_done, &StateStore::is_telemetry_snapshot_done,
       &StateStore::delete_telemetry_snapshot_done},
      {"capture_gap:", &StateStore::mark_capture_gap, &StateStore::has_capture_gap, &StateStore::clear_capture_gap},
      {"retention_gap:", nullptr, &StateStore::has_retention_gap, &StateStore::clear_retention_gap},
      {"snapshot_done:", &StateStore::mark_initial_snapshot_done, &StateStore::is_initial_snapshot_done,
       &StateStore::delete_initial_snapshot_done},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.prefix);
    const std::string key = f.prefix + "orders";
    EXPECT_FALSE(*((*s).*f.read)("orders"));
    for (const char* text : {"true", "01", " 1", "2"}) {
      ASSERT_TRUE(s->set_meta_value(key, text));
      EXPECT_FALSE(*((*s).*f.read)("orders")) << text;
    }
    if (f.mark) {
      ASSERT_TRUE(((*s).*f.mark)("orders"));
    } else {
      ASSERT_TRUE(s->set_meta_value(key, "1"));
    }
    EXPECT_EQ(*s->meta_value(key), "1");
    EXPECT_TRUE(*((*s).*f.read)("orders"));
    EXPECT_FALSE(*((*s).*f.read)("Orders"));
    ASSERT_TRUE(((*s).*f.clear)("orders"));
    EXPECT_FALSE(*((*s).*f.read)("orders"));
    EXPECT_EQ(*s->meta_value(key), "");
  }
  ASSERT_TRUE(s->delete_meta_key("never-there"));
}

TEST(StateStoreRecords, AbsentReadsAndUpserts) {
  TempDir dir;
  const fs::path path = dir / "state.db";
  auto s = open_store(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->journal_meta("t"), JournalMeta{});
  EXPECT_EQ(*s->known_schema_hash("t"), "");
  EXPECT_EQ(*s->is_paused("t"), std::nullopt);
  EXPECT_EQ(*s->get_cloud_version("t", "pk"), std::nullopt);

  ASSERT_TRUE(s->set_journal_meta("t", "e1", 10, "h1"));
  ASSERT_TRUE(s->set_journal_meta("t", "e2", 20, "h2"));
  EXPECT_EQ(*s->journal_meta("t"), (JournalMeta{"e2", 20, "h2"}));
  ASSERT_TRUE(s->set_known_schema_hash("t", "a"));
  ASSERT_TRUE(s->set_known_schema_hash("t", "b"));
  EXPECT_EQ(*s->known_schema_hash("t"), "b");
  ASSERT_TRUE(s->delete_known_schema_hash("t"));
  EXPECT_EQ(*s->known_schema_hash("t"), "");
  ASSERT_TRUE(s->set_paused("t", 0));
  EXPECT_EQ(*s->is_paused("t"), 0);  // paused at watermark 0 is still paused
  ASSERT_TRUE(s->set_paused("t", 99));
  EXPECT_EQ(*s->is_paused("t"), 99);
  ASSERT_TRUE(s->clear_paused("t"));
  EXPECT_EQ(*s->is_paused("t"), std::nullopt);
  ASSERT_TRUE(s->set_cloud_version("t", "pk", 3, "2026-01-01T00:00:00.000000000Z"));
  ASSERT_TRUE(s->set_cloud_version("t", "pk", 4, "2026-01-02T00:00:00.000000000Z"));
  EXPECT_EQ(*s->get_cloud_version("t", "pk"), 4);
  EXPECT_EQ(*s->get_cloud_version("u", "pk"), std::nullopt);

  const SelectionKey key{"default", 42, "pol", 3, "t"};
  EXPECT_EQ(*s->capture_selection(key), std::nullopt);
  ASSERT_TRUE(s->save_capture_selection(key, R"({"first":1})"));
  ASSERT_TRUE(s->save_capture_selection(key, R"({"second":2})"));
  EXPECT_EQ(*s->capture_selection(key), R"({"first":1})");
  EXPECT_EQ(*s->capture_selection(SelectionKey{"default", 42, "pol", 4, "t"}), std::nullopt);

  // A second store on the same file reads what the first committed.
  auto other = open_store(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->journal_meta("t"), (JournalMeta{"e2", 20, "h2"}));
  ASSERT_TRUE(other->set_meta_value("from-other", "x"));
  EXPECT_EQ(*s->meta_value("from-other"), "x");
}

TEST(StateStoreOwner, TheFirstAliasKeepsTheStore) {
  TempDir dir;
  auto s = open_store(dir / "state.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind_source_owner("a", "/data/p.db"));
  EXPECT_EQ(*s->meta_value(kSourceOwnerAlias), "a");
  EXPECT_EQ(*s->meta_value(kSourceIntendedPath), "/data/p.db");
  auto other = s->bind_source_owner("b\"x", "/data/p.db");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().render(), R"(state database belongs to source alias "a", not "b\"x")");
  EXPECT_EQ(*s->meta_value(kSourceIntendedPath), "/data/p.db");
  ASSERT_TRUE(s->bind_source_owner("a", "/data/q.db"));
  EXPECT_EQ(*s->meta_value(kSourceIntendedPath), "/data/q.db");
  EXPECT_EQ(*s->meta_value(kSourceOwnerAlias), "a");
}
