// The module's answers to the managed pipeline over the in-memory transport:
// the cutover's freeze and drain of the running capture, live apply with
// its fall-back, disabling, per-table details, and the removal of capture
// that a configuration left behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "managed_config/envelope.hpp"
#include "module/capture.hpp"
#include "module/drain.hpp"
#include "module/managed.hpp"
#include "module_fixture.hpp"
#include "source/catalog.hpp"
#include "source/identity.hpp"

namespace zorvik::sqlite_replication {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::must;
using zorvik_core::managed_config::ConfigDetail;
using zorvik_core::managed_config::ConfigProvenance;
using zorvik_core::managed_config::DetailState;

const ConfigProvenance kProvenance{4, "policy", 2, "assignment", ""};
constexpr const char* kItems = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, secret TEXT)";

// "true", "false" or the error's text.
std::string outcome(const Result<bool>& r) {
  if (!r) return r.error().render();
  return *r ? "true" : "false";
}

std::vector<std::string> ids(const std::vector<Json>& batches) {
  std::vector<std::string> out;
  for (auto& b : batches)
    for (auto& op : b["rows"]) out.push_back(op["pk"]["id"].dump());
  return out;
}

TEST(ManagedCapture, TheClassifierNamesTheTableOfAMissingTsColumn) {
  const std::vector<std::pair<std::string, CaptureErrorClass>> cases = {
      {R"(flush t: telemetry table "metrics" requires ts_column)",
       {"metrics", "sqlite_replication.ts_column_required"}},
      {R"(telemetry table "a b" requires ts_column)", {"a b", "sqlite_replication.ts_column_required"}},
      {R"(telemetry table "x"  requires ts_column)", {}},
      {R"(telemetry table metrics requires ts_column)", {}},
      {R"(telemetry table "unclosed requires ts_column)", {}},
      {R"(telemetry table "a" has no rows; telemetry table "b" requires ts_column)",
       {"b", "sqlite_replication.ts_column_required"}},
      {"database is locked", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_capture_error(text), want) << text;
}

TEST(ManagedCapture, LegacyWorkIsKeptOnlyWhenTheCandidateCanCarryIt) {
  const std::set<std::string> pk = {"id"};
  const TableStrategy rows{"rows", "", {}};
  const TableStrategy narrow{"rows", "", {"name"}};
  const TableStrategy telemetry{"telemetry", "ts", {}};
  const TableStrategy narrow_telemetry{"telemetry", "ts", {"v"}};
  const std::string row_batch = R"({"capture_strategy":"sqlite_row_batch_v1","rows":[{"row":{"id":1,"name":"a"}}]})";
  const std::string wide_batch =
      R"({"capture_strategy":"sqlite_row_batch_v1","rows":[{"row":{"id":1,"name":"a","secret":"s"}}]})";
  const std::string telemetry_batch =
      R"({"capture_strategy":"sqlite_telemetry_batch_v1","rows":[{"fields":{"ts":"t","v":1}}]})";
  struct Batch {
    std::string payload;
    const TableStrategy* candidate;
    bool kept;
  };
  const std::vector<Batch> batches = {
      {row_batch, &rows, true},
      {row_batch, &narrow, true},
      {wide_batch, &narrow, false},
      {row_batch, &telemetry, false},
      {telemetry_batch, &telemetry, true},
      {telemetry_batch, &narrow_telemetry, false},  // "ts" is neither selected nor a key
      {row_batch, nullptr, false},
      {"not json", &rows, false},
      {R"({"capture_strategy":"sqlite_row_batch_v1","rows":[{"pk":{"id":1}}]})", &rows, false},
  };
  for (const auto& b : batches)
    EXPECT_EQ(serialized_work_is_compatible(b.payload, b.candidate, pk), b.kept) << b.payload;

  auto entry = [](std::string op, std::optional<std::string> row) {
    sqlite_replication_engine::JournalEntry e;
    e.op = std::move(op);
    e.row_json = std::move(row);
    return e;
  };
  const std::vector<std::pair<std::vector<sqlite_replication_engine::JournalEntry>, bool>> journals = {
      {{entry("insert", R"({"id":1,"name":"a","secret":"s"})")}, false},
      {{entry("delete", std::nullopt), entry("update", R"({"id":2,"name":"b"})")}, true},
      {{entry("insert", "{broken")}, false},
  };
  for (const auto& [entries, kept] : journals) EXPECT_EQ(journal_batch_is_compatible(entries, &narrow, pk), kept);
  EXPECT_FALSE(journal_batch_is_compatible({entry("delete", std::nullopt)}, &telemetry, pk));

  state::PendingUpload upload;
  upload.selection_json = table_strategy_json(rows);
  EXPECT_TRUE(pending_upload_is_compatible(upload, &rows));
  EXPECT_FALSE(pending_upload_is_compatible(upload, &narrow));  // recorded without a column list
  EXPECT_FALSE(pending_upload_is_compatible(upload, nullptr));
  upload.selection_json = table_strategy_json(narrow);
  const TableStrategy wider{"rows", "", {"name", "secret"}};
  EXPECT_TRUE(pending_upload_is_compatible(upload, &wider));
}

class Cutover : public testing::ModuleTest {
 protected:
  // A legacy source "app.db" replicating "items" with its first announcement done.
  void run_legacy(const std::string& interval = "1h") {
    app = source("app.db", kItems);
    ASSERT_TRUE(build("  source_db_path: " + app + "\n  flush_interval: " + interval + "\n"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  }
  zorvik_core::Profile candidate(const std::string& section) {
    return must(zorvik_core::Profile::from_yaml_text(
        "name: m\nconnection:\n  transport: memory\n  device_id: d\n  root_topic: root\nsqlite-replication:\n" +
        section));
  }
  // The candidate keeping "items" of app.db.
  std::string keep_items() const {
    return "  source_db_path: " + app +
           "\n  flush_interval: 50ms\n  table_strategies:\n    items:\n      strategy: rows\n";
  }
  Result<bool> prepare(const zorvik_core::Profile& p) {
    auto ctx = context();
    return module->prepare_managed_cutover(ctx, p, kProvenance, [&](const ConfigDetail& d) { reported.push_back(d); });
  }
  Result<bool> apply(const zorvik_core::Profile& p) {
    auto ctx = context();
    return module->apply_managed_profile(ctx, p, kProvenance, [&](const ConfigDetail& d) { reported.push_back(d); });
  }
  // Another source whose telemetry table has no timestamp column: its start fails.
  zorvik_core::Profile unstartable_candidate() {
    const std::string next = source("next.db", "CREATE TABLE metrics (id INTEGER PRIMARY KEY, v REAL)");
    return candidate("  source_db_path: " + next +
                     "\n  state_db_path: " + (dir / "data" / "sqlite-replication" / "next.db").string() +
                     "\n  table_strategies:\n    metrics:\n      strategy: telemetry\n");
  }
  fs::path app_state() const { return dir / "data" / "sqlite-replication" / "state.db"; }
  std::int64_t state_count(const fs::path& state, const std::string& sql) {
    auto db = must(sqlite::Database::open(state));
    auto stmt = must(db.prepare(sql));
    EXPECT_TRUE(stmt.step().value_or(false)) << sql;
    return stmt.column<std::int64_t>(0).value_or(-1);
  }
  std::int64_t triggers(const std::string& db, const std::string& table) {
    return count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" + table + "'");
  }
  // Holds the worker of `alias` inside the acknowledgement of a control, so
  // that no turn of its own (whose set-up may put capture back) runs until
  // unpark().
  void park(const std::string& alias = "") {
    link->hold();
    Json noop = {{"control_id", "park"}, {"control_kind", "noop"}, {"source_table", "items"}};
    if (!alias.empty()) noop["source_alias"] = alias;
    ASSERT_TRUE(deliver(noop));
    ASSERT_TRUE(link->wait_for_plain_publishes(++parked));
  }
  void unpark() { link->release(); }
  // The cloud pauses "items" of the source at `index`: whatever turn its
  // worker is in, the rows inserted from now on stay in the journal.
  void pause_items(std::size_t index = 0) { ASSERT_TRUE(module->bindings().at(index)->state->set_paused("items", 0)); }
  void insert_items(int from, int to) {
    for (int i = from; i <= to; ++i) exec(app, "INSERT INTO items VALUES(" + std::to_string(i) + ", 'n', 's')");
  }

  std::string app;
  std::vector<ConfigDetail> reported;
  int parked = 0;
};

TEST_F(Cutover, ABadCandidateIsRefusedAlikeEverywhereAndReplicationGoesOn) {
  run_legacy("50ms");
  const std::string outside = (dir / "elsewhere.db").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  source_alias: ../up\n  source_db_path: " + app + "\n",
       R"(sqlite source_alias "../up" is not a safe file name)"},
      {"  source_db_path: " + app + "\n  state_db_path: " + outside + "\n",
       "managed sqlite state path \"" + outside + "\" lies outside \"" +
           (dir / "data" / "sqlite-replication").string() + "\""},
      {"  source_db_path: " + app + "\n  table_strategies:\n    items:\n      strategy: mirror\n",
       R"(unknown replication strategy "mirror" for default/items)"},
  };
  int next = 1;
  for (const auto& [section, message] : cases) {
    const auto bad = candidate(section);
    auto v = module->validate_managed_profile(bad, kProvenance);
    auto p = prepare(bad);
    auto a = apply(bad);
    ASSERT_FALSE(v) << section;
    ASSERT_FALSE(p) << section;
    ASSERT_FALSE(a) << section;
    EXPECT_EQ(v.error().render(), message);
    EXPECT_EQ(p.error().render(), message);
    EXPECT_EQ(a.error().render(), message);
    EXPECT_FALSE(module->bindings().front()->is_frozen());
    insert_items(next, next);
    ASSERT_TRUE(eventually([&] {
      auto sent = ids(link->published_json(testing::kRowsTopic));
      return std::find(sent.begin(), sent.end(), std::to_string(next)) != sent.end();
    })) << section;
    ++next;
  }
  EXPECT_EQ(triggers(app, "items"), 3);
}

TEST_F(Cutover, ADroppedSourceIsQuarantinedAtPrepareAndStrippedByApply) {
  run_legacy();
  pause_items();
  insert_items(1, 3);
  const std::string next = source("next.db", kItems);
  const auto moved = candidate("  source_db_path: " + next +
                               "\n  state_db_path: " + (dir / "data" / "sqlite-replication" / "next.db").string() +
                               "\n  table_strategies:\n    items:\n      strategy: rows\n");
  park();
  ASSERT_EQ(outcome(prepare(moved)), "false");
  EXPECT_TRUE(module->bindings().front()->is_frozen());
  EXPECT_EQ(triggers(app, "items"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM __zorvik_journal"), 0);
  EXPECT_EQ(state_count(app_state(),
                        "SELECT COUNT(*) FROM quarantined_work WHERE work_kind = 'journal' AND reason = "
                        "'legacy work is incompatible with the managed candidate selection'"),
            3);
  EXPECT_TRUE(ids(link->published_json(testing::kRowsTopic)).empty());
  unpark();

  ASSERT_EQ(outcome(apply(moved)), "false");
  EXPECT_EQ(module->configuration().source_db_path, next);
  EXPECT_EQ(triggers(next, "items"), 3);
  // The dropped source keeps its rows and loses its capture for good.
  insert_items(4, 4);
  EXPECT_EQ(triggers(app, "items"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM __zorvik_journal"), 0);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM items"), 4);
  EXPECT_EQ(state_count(app_state(), "SELECT COUNT(*) FROM meta WHERE key = 'capture_gap:items'"), 1);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].source_table, "items");
  EXPECT_EQ(reported[0].state, DetailState::ready);
}

TEST_F(Cutover, AnExtraSourceDroppedByAManagedApplyLosesItsCaptureAndItsWorkIsSetAside) {
  app = source("app.db", kItems);
  const std::string other = source("other.db", kItems);
  const std::string items = "  table_strategies:\n    items:\n      strategy: rows\n";
  const std::string main =
      "  managed: true\n  source_alias: main\n  source_db_path: " + app + "\n  flush_interval: 1h\n" + items;
  ASSERT_TRUE(build(main + "  extra_sources:\n    - source_alias: b\n      source_db_path: " + other +
                    "\n      table_strategies:\n        items:\n          strategy: rows\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return link->published(testing::kSchemaTopic).size() == 2; }));
  pause_items(1);
  for (int i = 1; i <= 3; ++i) exec(other, "INSERT INTO items VALUES(" + std::to_string(i) + ", 'n', 's')");
  ASSERT_EQ(count(other, "SELECT COUNT(*) FROM __zorvik_journal"), 3);

  ASSERT_EQ(outcome(apply(candidate(main))), "false");
  EXPECT_EQ(module->bindings().size(), 1u);
  EXPECT_EQ(triggers(app, "items"), 3);
  EXPECT_EQ(triggers(other, "items"), 0);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM __zorvik_journal"), 0);
  const fs::path b_state = dir / "data" / "sqlite-replication" / "state-b.db";
  EXPECT_EQ(state_count(b_state,
                        "SELECT COUNT(*) FROM quarantined_work WHERE reason = "
                        "'legacy work is incompatible with the managed candidate selection'"),
            3);
  EXPECT_EQ(state_count(b_state, "SELECT COUNT(*) FROM meta WHERE key LIKE 'capture_gap:%items'"), 1);
}

TEST(ManagedProfile, ASectionFromAManagedConfigurationIsBuiltAsManaged) {
  auto profile = must(zorvik_core::Profile::from_managed_json(
      R"({"name":"m","sqlite-replication":{"source_db_path":"/x/a.db","config_generation":3}})", {}));
  auto built = must(SqliteReplicationModuleFactory().build(profile));
  const auto& config = static_cast<SqliteReplicationModule&>(*built).configuration();
  EXPECT_TRUE(config.managed);
  EXPECT_EQ(config.source_alias, "default");
  EXPECT_EQ(config.strategy_for("unlisted").strategy, "ignore");
}

TEST_F(Cutover, AMatchingPendingUploadDefersTheCutoverAndCaptureResumes) {
  run_legacy();
  state::PendingUpload upload;
  upload.batch_id = "b-1";
  upload.source_table = "items";
  upload.segment_kind = "payload_spill";
  upload.object_data = "{}";
  upload.selection_json = table_strategy_json(TableStrategy{"rows", "", {}});
  ASSERT_TRUE(module->bindings().front()->state->save_pending_upload(upload));

  // The candidate names the source through a link: the same file, so the
  // upload is kept (a dropped source's would be set aside) and waits.
  const fs::path link_path = dir / "link.db";
  fs::create_symlink(app, link_path);
  ASSERT_EQ(outcome(prepare(candidate("  source_db_path: " + link_path.string() +
                                      "\n  table_strategies:\n    items:\n      strategy: rows\n"))),
            "true");
  EXPECT_FALSE(module->bindings().front()->is_frozen());
  EXPECT_EQ(triggers(app, "items"), 3);
  EXPECT_TRUE(must(module->bindings().front()->state->pending_upload_for_table("items")).has_value());
}

TEST_F(Cutover, APausedTableEndsTheDrainAtItsBoundNamingIt) {
  run_legacy();
  pause_items();
  insert_items(1, 3);
  ::testing::internal::CaptureStderr();
  auto deferred = prepare(candidate(keep_items()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome(deferred), "true");
  EXPECT_NE(err.find("sqlite replication drain ended with work still pending"), std::string::npos) << err;
  EXPECT_NE(err.find("items"), std::string::npos) << err;
  // Nothing was sent or set aside, and capture runs again.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM __zorvik_journal"), 3);
  EXPECT_EQ(state_count(app_state(), "SELECT COUNT(*) FROM quarantined_work"), 0);
  EXPECT_FALSE(module->bindings().front()->is_frozen());
  EXPECT_EQ(triggers(app, "items"), 3);
}

TEST_F(Cutover, AFailingStartBringsThePreviousConfigurationBack) {
  run_legacy("50ms");
  const auto broken = unstartable_candidate();
  ASSERT_EQ(outcome(prepare(broken)), "false");
  auto applied = apply(broken);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().render().find(R"(telemetry table "metrics" requires ts_column)"), std::string::npos)
      << applied.error().render();
  EXPECT_EQ(module->configuration().source_db_path, app);
  EXPECT_TRUE(health());
  insert_items(1, 5);
  ASSERT_TRUE(eventually([&] { return ids(link->published_json(testing::kRowsTopic)).size() == 5; }));
  EXPECT_EQ(triggers(app, "items"), 3);
}

TEST_F(Cutover, WhenThePreviousConfigurationCannotStartEitherHealthSaysSoUntilAStartSucceeds) {
  run_legacy("50ms");
  const auto broken = unstartable_candidate();
  // A state file others may read is refused when it is opened again.
  ASSERT_EQ(::chmod(app_state().c_str(), 0644), 0);
  ASSERT_FALSE(apply(broken));
  auto st = health();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().render().starts_with("sqlite replication restart of the previous configuration failed: "))
      << st.error().render();
  EXPECT_TRUE(module->bindings().empty());

  ASSERT_EQ(::chmod(app_state().c_str(), 0600), 0);
  ASSERT_TRUE(start());
  EXPECT_TRUE(health());
}

TEST_F(Cutover, DisablingStripsEverySourceOnDiskAndLeavesAMissingOneAlone) {
  app = source("app.db", kItems);
  // A managed source may be missing: it is neither created nor failed.
  const std::string missing = (dir / "missing.db").string();
  const std::string items = "table_strategies:\n    items:\n      strategy: rows\n";
  ASSERT_TRUE(build("  managed: true\n  source_db_path: " + app + "\n  flush_interval: 1h\n  " + items +
                    "  extra_sources:\n    - source_alias: b\n      source_db_path: " + missing + "\n      " +
                    "table_strategies:\n        items:\n          strategy: rows\n"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kSchemaTopic).empty(); }));
  ASSERT_EQ(triggers(app, "items"), 3);
  park("default");
  auto ctx = context();
  ASSERT_TRUE(module->prepare_managed_disable(ctx));
  for (const auto& b : module->bindings()) EXPECT_TRUE(b->is_frozen());
  EXPECT_EQ(triggers(app, "items"), 0);
  EXPECT_EQ(state_count(app_state(), "SELECT COUNT(*) FROM meta WHERE key LIKE 'capture_gap:%items'"), 1);
  EXPECT_FALSE(fs::exists(missing));
}

class Details : public testing::ModuleTest {};

TEST_F(Details, ATableMovesFromWaitingThroughSnapshottingToReady) {
  SqliteReplicationConfig config = testing::managed_config();
  config.snapshot_on_first_run = true;
  config.table_strategies["items"] = TableStrategy{"rows", "", {}};
  config.source_db_path = (dir / "later.db").string();
  auto store = must(state::StateStore::open(dir / "state.db"));
  auto b = std::make_shared<RuntimeBindings>(config.source_db_path, store, "root", config, link, events, 131072);
  ASSERT_TRUE(bind_runtime_source_owner(*b));
  auto state_of = [&]() -> std::optional<DetailState> {
    auto d = current_config_details(*b);
    if (!d || d->size() != 1 || (*d)[0].source_table != "items" || (*d)[0].source_alias != "default")
      return std::nullopt;
    return (*d)[0].state;
  };

  EXPECT_EQ(state_of(), DetailState::waiting_for_source);
  source("later.db", "CREATE TABLE other (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(state_of(), DetailState::waiting_for_table);
  exec(config.source_db_path, kItems);
  exec(config.source_db_path, "INSERT INTO items VALUES (1, 'a', 's'), (2, 'b', 's')");
  ASSERT_TRUE(bootstrap_tables(*b));
  EXPECT_EQ(state_of(), DetailState::snapshotting);
  // Announced, then flushed: the snapshot's rows are published.
  ASSERT_TRUE(bootstrap_announce(*b));
  EXPECT_EQ(state_of(), DetailState::ready);
}

TEST_F(Details, ATelemetryTableWithoutTsColumnIsFailedWithItsCode) {
  const std::string db = source("app.db", "CREATE TABLE other (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(build("  managed: true\n  source_alias: main\n  source_db_path: " + db +
                    "\n  flush_interval: 50ms\n  table_strategies:\n    metrics:\n      strategy: telemetry\n"));
  ASSERT_TRUE(start());
  auto details = [&] {
    auto ctx = context();
    return must(module->managed_details(ctx));
  };
  EXPECT_EQ(details(), (std::vector<ConfigDetail>{{"main", "metrics", DetailState::waiting_for_table, "", ""}}));
  exec(db, "CREATE TABLE metrics (id INTEGER PRIMARY KEY, v REAL)");
  ASSERT_TRUE(eventually([&] { return details().front().state == DetailState::failed; }));
  const auto d = details();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].source_table, "metrics");
  EXPECT_EQ(d[0].error_code, "sqlite_replication.ts_column_required");
  EXPECT_NE(d[0].error.find(R"(telemetry table "metrics" requires ts_column)"), std::string::npos) << d[0].error;
}

TEST_F(Details, SelectedTablesThatCannotBeCapturedAreFailedWithTheirReasonWhileTheOthersReplicate) {
  const std::string db = source("app.db",
                                "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE applog (line TEXT);"
                                "CREATE VIRTUAL TABLE notes USING fts5(body)");
  ASSERT_TRUE(build("  managed: true\n  source_alias: main\n  source_db_path: " + db +
                    "\n  flush_interval: 50ms\n  table_strategies:\n    items:\n      strategy: rows\n"
                    "    applog:\n      strategy: rows\n    notes:\n      strategy: rows\n"));
  ASSERT_TRUE(start());
  exec(db, "INSERT INTO items VALUES (1, 'a'); INSERT INTO applog VALUES ('x'); INSERT INTO notes VALUES ('y')");
  ASSERT_TRUE(eventually([&] { return !link->published(testing::kRowsTopic).empty(); }));
  for (const auto& batch : link->published_json(testing::kRowsTopic)) EXPECT_EQ(batch["source_table"], "items");
  EXPECT_TRUE(health());
  auto ctx = context();
  const auto d = must(module->managed_details(ctx));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (ConfigDetail{"main", "applog", DetailState::failed, R"(table "applog" has no explicit primary key)",
                                "sqlite_replication.table_not_capturable"}));
  EXPECT_EQ(d[1].source_table, "items");
  EXPECT_NE(d[1].state, DetailState::failed);
  EXPECT_EQ(d[2], (ConfigDetail{"main", "notes", DetailState::failed, R"(table "notes" is a virtual table)",
                                "sqlite_replication.table_not_capturable"}));
}

TEST_F(Details, TheLastManagedSourcesLoseTheirCaptureWhenManagedConfigurationIsOff) {
  const std::string db = source("app.db", kItems);
  exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY)");
  const auto last = must(zorvik_core::Profile::from_yaml_text(
      "name: m\nconnection:\n  transport: memory\n  device_id: d\n  root_topic: root\nsqlite-replication:\n"
      "  source_db_path: " +
      db + "\n  table_strategies:\n    items:\n      strategy: rows\n    notes:\n      strategy: rows\n"));
  const auto config = must(managed_config_from_profile(last, kProvenance, rc.data_dir));
  {
    auto store = must(state::StateStore::open(config.state_db_path));
    auto b = std::make_shared<RuntimeBindings>(db, store, "root", config, link, events, 131072);
    ASSERT_TRUE(bind_runtime_source_owner(*b));
    ASSERT_TRUE(bootstrap_tables(*b));
  }
  ASSERT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 6);

  ASSERT_TRUE(reconcile_orphaned_capture(&last, kProvenance, nullptr, {}, rc.data_dir));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
  auto store = must(state::StateStore::open(config.state_db_path));
  for (const std::string table : {"items", "notes"}) {
    EXPECT_TRUE(must(store->has_capture_gap(capture_scope_key(config, table)))) << table;
    EXPECT_FALSE(must(store->is_initial_snapshot_done(capture_scope_key(config, table)))) << table;
  }
  // The same profile as the current one drops nothing.
  ASSERT_TRUE(reconcile_orphaned_capture(&last, kProvenance, &last, kProvenance, rc.data_dir));
  EXPECT_TRUE(reconcile_orphaned_capture(nullptr, {}, nullptr, {}, rc.data_dir));
}

}  // namespace
}  // namespace zorvik::sqlite_replication
