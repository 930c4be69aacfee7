#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "managed_config/permits.hpp"
#include "node/scheduler/scheduler.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace fs = std::filesystem;
namespace mc = zorvik_core::managed_config;
using namespace std::chrono_literals;
using namespace zorvik_agent::node::scheduler;
using node_abi::InvokeCommand;
using node_abi::InvokeResult;
using zorvik::testing::eventually;
using zorvik::testing::must;

namespace {

// Records every command and answers success; `on_invoke` runs inside the call.
class RecordingInvoker : public NodeInvoker {
 public:
  InvokeResult invoke(const InvokeCommand& command) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    if (on_invoke) on_invoke(command);
    return InvokeResult::answer(command, 0, "ok");
  }
  std::vector<InvokeCommand> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<std::string> request_ids() {
    std::vector<std::string> ids;
    for (const auto& c : commands()) ids.push_back(c.request_id);
    return ids;
  }
  std::function<void(const InvokeCommand&)> on_invoke;

 private:
  std::mutex mu_;
  std::vector<InvokeCommand> commands_;
};

// A row as stored, with the columns ScheduleEntry leaves out.
struct Stored {
  std::string domain, op, params_json;
  std::int64_t interval_secs = 0, next_run_at = 0;
  bool enabled = false;
  std::optional<std::int64_t> config_interval_secs;
  std::string updated_at;
};

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override { sched_ = must(NodeScheduler::open(path_, invoker_)); }

  // Through a connection of its own, as a hand edit or another writer would.
  void sql(const std::string& text) {
    auto db = must(zorvik::sqlite::Database::open(path_));
    auto r = db.exec(text);
    ASSERT_TRUE(r) << r.error().render();
  }
  void put(const std::string& id, std::int64_t next_run_at, std::int64_t interval_secs = 300,
           const std::string& params_json = "null", bool enabled = true, const std::string& domain = "echo") {
    auto db = must(zorvik::sqlite::Database::open(path_));
    auto st = must(db.prepare(
        "INSERT INTO node_schedule (id, domain, op, params_json, interval_secs, next_run_at, enabled, updated_at) "
        "VALUES (?1, ?2, 'ping', ?3, ?4, ?5, ?6, 'x')"));
    ASSERT_TRUE(st.bind_all(id, domain, params_json, interval_secs, next_run_at, enabled));
    ASSERT_TRUE(st.run());
  }
  std::optional<Stored> stored(const std::string& id) {
    auto db = must(zorvik::sqlite::Database::open(path_));
    auto st = must(db.prepare(
        "SELECT domain, op, params_json, interval_secs, next_run_at, enabled, config_interval_secs, updated_at "
        "FROM node_schedule WHERE id = ?1"));
    EXPECT_TRUE(st.bind_all(id));
    if (!must(st.step())) return std::nullopt;
    return Stored{must(st.column<std::string>(0)),
                  must(st.column<std::string>(1)),
                  must(st.column<std::string>(2)),
                  must(st.column<std::int64_t>(3)),
                  must(st.column<std::int64_t>(4)),
                  must(st.column<bool>(5)),
                  must(st.column<std::optional<std::int64_t>>(6)),
                  must(st.column<std::string>(7))};
  }
  std::int64_t next_run(const std::string& id) { return stored(id).value().next_run_at; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : must(sched_->list())) out.push_back(e.id);
    return out;
  }

  zorvik::testing::TempDir dir_;
  fs::path path_ = dir_ / "root/nodes/schedule.db";
  std::shared_ptr<RecordingInvoker> invoker_ = std::make_shared<RecordingInvoker>();
  std::shared_ptr<NodeScheduler> sched_;
};

// `next` lies `secs` after a moment between `before` and `after`.
void expect_due_in(std::int64_t next, std::int64_t before, std::int64_t after, std::int64_t secs) {
  EXPECT_GE(next, before + secs);
  EXPECT_LE(next, after + secs);
}

std::vector<std::string> columns(const fs::path& path) {
  auto db = must(zorvik::sqlite::Database::open(path));
  auto st = must(db.prepare("SELECT name FROM pragma_table_info('node_schedule') ORDER BY cid"));
  std::vector<std::string> names;
  while (must(st.step())) names.push_back(must(st.column<std::string>(0)));
  return names;
}

const std::vector<std::string> kColumns = {"id",          "domain",        "op",
                                           "params_json", "interval_secs", "next_run_at",
                                           "enabled",     "updated_at",    "config_interval_secs"};

}  // namespace

TEST_F(Scheduler, OpenMakesTheFoldersAndAWalTable) {
  EXPECT_TRUE(fs::is_regular_file(path_));
  EXPECT_EQ(columns(path_), kColumns);
  auto db = must(zorvik::sqlite::Database::open(path_));
  auto mode = must(db.prepare("PRAGMA journal_mode"));
  ASSERT_TRUE(must(mode.step()));
  EXPECT_EQ(must(mode.column<std::string>(0)), "wal");
  // Opening again finds everything in place.
  EXPECT_TRUE(NodeScheduler::open(path_, invoker_));
}

TEST(SchedulerOpen, AnOlderFileGainsTheConfiguredIntervalAndKeepsItsRows) {
  zorvik::testing::TempDir dir;
  const auto path = dir / "schedule.db";
  {
    auto db = must(zorvik::sqlite::Database::open(path));
    ASSERT_TRUE(db.exec(
        "CREATE TABLE node_schedule (id TEXT PRIMARY KEY, domain TEXT NOT NULL, op TEXT NOT NULL, "
        "params_json TEXT NOT NULL DEFAULT 'null', interval_secs INTEGER NOT NULL, next_run_at INTEGER NOT NULL, "
        "enabled INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT NULL);"
        "INSERT INTO node_schedule VALUES ('old', 'echo', 'ping', '{}', 60, 5, 1, 'x')"));
  }
  auto sched = must(NodeScheduler::open(path, std::make_shared<RecordingInvoker>()));
  EXPECT_EQ(columns(path), kColumns);
  EXPECT_EQ(must(sched->list()), (std::vector<ScheduleEntry>{{"old", "echo", "ping", "{}", 60, 5, true}}));
  auto again = must(sched->apply_config_interval("old", "echo", "ping", 60));
  EXPECT_TRUE(again) << "an old row has no configured interval yet";
}

TEST(SchedulerOpen, AFolderThatCannotBeMadeFailsWithThePath) {
  zorvik::testing::TempDir dir;
  const auto blocker = dir.write("nodes", "a file where the folder should be");
  const auto path = blocker / "schedule.db";
  auto opened = NodeScheduler::open(path, std::make_shared<RecordingInvoker>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "create " + path.string());
}

TEST_F(Scheduler, UpsertStoresAnIntervalOfAtLeastOneSecond) {
  for (std::int64_t interval : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1}, std::int64_t{300}}) {
    const auto before = unix_now();
    ASSERT_TRUE(sched_->upsert("c1", "echo", "ping", R"({"n":1})", interval));
    const auto after = unix_now();
    const auto row = stored("c1").value();
    const std::int64_t expected = std::max<std::int64_t>(interval, 1);
    EXPECT_EQ(row.interval_secs, expected) << interval;
    expect_due_in(row.next_run_at, before, after, expected);
    EXPECT_EQ(row.params_json, R"({"n":1})");
    EXPECT_TRUE(row.enabled);
    EXPECT_FALSE(row.updated_at.empty());
  }
}

TEST_F(Scheduler, UpsertReplacesADisabledRowAndEnablesItKeepingTheConfiguredInterval) {
  ASSERT_TRUE(must(sched_->apply_config_interval("builtin:sbom", "sbom", "collect", 7200)));
  sql("UPDATE node_schedule SET enabled = 0, updated_at = 'then'");

  const auto before = unix_now();
  ASSERT_TRUE(sched_->upsert("builtin:sbom", "sbom", "collect", R"({"full":true})", 900));
  const auto after = unix_now();
  const auto row = stored("builtin:sbom").value();
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.interval_secs, 900);
  expect_due_in(row.next_run_at, before, after, 900);
  EXPECT_EQ(row.params_json, R"({"full":true})");
  EXPECT_EQ(row.config_interval_secs, 7200);
  EXPECT_NE(row.updated_at, "then");
}

TEST_F(Scheduler, ConfigIntervalChangesARowOnlyWhenTheConfiguredIntervalChanges) {
  // First application inserts the configuration row.
  auto before = unix_now();
  EXPECT_TRUE(must(sched_->apply_config_interval("builtin:sbom", "sbom", "collect", 0)));
  auto row = stored("builtin:sbom").value();
  EXPECT_EQ(row.params_json, "{}");
  EXPECT_EQ(row.interval_secs, 1);
  EXPECT_EQ(row.config_interval_secs, 1);
  EXPECT_GE(row.next_run_at, before + 1);

  ASSERT_TRUE(must(sched_->apply_config_interval("builtin:sbom", "sbom", "collect", 7200)));
  // The cloud rewrites the row; the same configured interval leaves it alone.
  ASSERT_TRUE(sched_->upsert("builtin:sbom", "sbom", "collect", R"({"x":1})", 60));
  const auto cloud = stored("builtin:sbom").value();
  EXPECT_FALSE(must(sched_->apply_config_interval("builtin:sbom", "sbom", "collect", 7200)));
  const auto kept = stored("builtin:sbom").value();
  EXPECT_EQ(kept.interval_secs, 60);
  EXPECT_EQ(kept.next_run_at, cloud.next_run_at);
  EXPECT_EQ(kept.updated_at, cloud.updated_at);

  // A new configured interval moves interval and next run only.
  sql("UPDATE node_schedule SET enabled = 0");
  before = unix_now();
  EXPECT_TRUE(must(sched_->apply_config_interval("builtin:sbom", "other", "other-op", 3600)));
  const auto after = unix_now();
  row = stored("builtin:sbom").value();
  EXPECT_EQ(row.interval_secs, 3600);
  EXPECT_EQ(row.config_interval_secs, 3600);
  expect_due_in(row.next_run_at, before, after, 3600);
  EXPECT_EQ(row.domain, "sbom");
  EXPECT_EQ(row.op, "collect");
  EXPECT_EQ(row.params_json, R"({"x":1})");
  EXPECT_FALSE(row.enabled);

  // A row only the cloud wrote has no configured interval: any counts as new.
  ASSERT_TRUE(sched_->upsert("c1", "echo", "ping", "null", 60));
  EXPECT_TRUE(must(sched_->apply_config_interval("c1", "echo", "ping", 60)));
  EXPECT_EQ(stored("c1").value().config_interval_secs, 60);
}

TEST_F(Scheduler, DeferMovesTheRowOneFullIntervalFromNow) {
  put("builtin:hbom", 5, 86400);
  const auto before = unix_now();
  ASSERT_TRUE(sched_->defer_full_interval("builtin:hbom"));
  const auto after = unix_now();
  expect_due_in(next_run("builtin:hbom"), before, after, 86400);

  ASSERT_TRUE(sched_->defer_full_interval("builtin:absent"));
  EXPECT_EQ(ids(), std::vector<std::string>{"builtin:hbom"});

  // An interval near the largest time saturates instead of wrapping.
  put("far", 5, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(sched_->defer_full_interval("far"));
  EXPECT_EQ(next_run("far"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Scheduler, RemoveTakesOneRowAndRemoveDomainEveryRowOfTheDomain) {
  put("a", 30, 300, "null", true, "files");
  put("b", 10, 300, "null", true, "files");
  put("c", 20, 300, "null", true, "shell");
  put("d", 40, 300, "null", false, "shell");
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a", "d"}));
  ASSERT_TRUE(sched_->remove("c"));
  ASSERT_TRUE(sched_->remove("absent"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "d"}));
  ASSERT_TRUE(sched_->remove_domain("files"));
  EXPECT_EQ(ids(), std::vector<std::string>{"d"});
}

TEST_F(Scheduler, AnOverdueRowRunsOncePerPassAndMovesOneIntervalPastThePass) {
  put("a", 100, 300);
  EXPECT_EQ(must(sched_->run_due(1000)), 1u);
  EXPECT_EQ(next_run("a"), 1300);
  EXPECT_EQ(must(sched_->run_due(1000)), 0u);
  EXPECT_EQ(must(sched_->run_due(1300)), 1u);
  EXPECT_EQ(invoker_->request_ids(), (std::vector<std::string>{"sched:a:100", "sched:a:1300"}));
  EXPECT_EQ(next_run("a"), 1600);
}

TEST_F(Scheduler, DueRowsRunInDueOrderAsScheduledCommands) {
  put("b", 50, 60, R"({"k":[1,2]})");
  put("a", 20, 0, "not json");
  put("future", 1001);
  put("off", 10, 300, "null", false);

  EXPECT_EQ(must(sched_->run_due(1000)), 2u);
  const auto commands = invoker_->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].request_id, "sched:a:20");
  EXPECT_EQ(commands[0].params, zorvik::Json());
  EXPECT_EQ(commands[1].request_id, "sched:b:50");
  EXPECT_EQ(commands[1].params, zorvik::Json::parse(R"({"k":[1,2]})"));
  for (const auto& c : commands) {
    EXPECT_EQ(c.protocol_version, 1u);
    EXPECT_EQ(c.domain, "echo");
    EXPECT_EQ(c.op, "ping");
    EXPECT_EQ(c.context, node_abi::InvokeContext::sched());
  }
  EXPECT_EQ(next_run("a"), 1001) << "a stored interval of 0 still moves the row one second";
  EXPECT_EQ(next_run("b"), 1060);
  EXPECT_EQ(next_run("future"), 1001);
  EXPECT_EQ(next_run("off"), 10);
}

TEST_F(Scheduler, ARefusedPermitEndsThePassWithTheRowsStillDue) {
  put("a", 10);
  put("b", 20);
  put("c", 30);
  {
    auto restart = mc::try_begin_config_restart();
    ASSERT_TRUE(restart);
    EXPECT_EQ(must(sched_->run_due(1000)), 0u);
    EXPECT_TRUE(invoker_->commands().empty());
  }

  // A restart that begins while the first row runs refuses the second.
  std::optional<mc::ConfigRestartPermit> restart;
  invoker_->on_invoke = [&](const InvokeCommand&) {
    const auto long_ago = std::chrono::steady_clock::now();
    if (restart) return;
    if (auto forced = mc::begin_config_restart_bounded(long_ago, long_ago + mc::kRestartDeferralBound))
      restart.emplace(std::move(*forced));
  };
  EXPECT_EQ(must(sched_->run_due(1000)), 1u);
  ASSERT_TRUE(restart);
  EXPECT_EQ(next_run("a"), 1300);
  EXPECT_EQ(next_run("b"), 20);
  EXPECT_EQ(next_run("c"), 30);

  restart.reset();
  invoker_->on_invoke = nullptr;
  EXPECT_EQ(must(sched_->run_due(1000)), 2u);
  EXPECT_EQ(invoker_->request_ids(), (std::vector<std::string>{"sched:a:10", "sched:b:20", "sched:c:30"}));
}

TEST_F(Scheduler, AFailedMoveEndsThePassAndTheRowRunsAgainUnderTheSameRequestId) {
  put("a", 10);
  put("b", 20);
  put("c", 30);
  sql("CREATE TRIGGER refuse_b BEFORE UPDATE OF next_run_at ON node_schedule WHEN OLD.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  auto pass = sched_->run_due(1000);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().render().find("disk refused"), std::string::npos) << pass.error().render();
  EXPECT_EQ(invoker_->request_ids(), (std::vector<std::string>{"sched:a:10", "sched:b:20"}));
  EXPECT_EQ(next_run("a"), 1300);
  EXPECT_EQ(next_run("b"), 20);
  EXPECT_EQ(next_run("c"), 30);

  sql("DROP TRIGGER refuse_b");
  EXPECT_EQ(must(sched_->run_due(1000)), 2u);
  EXPECT_EQ(invoker_->request_ids(),
            (std::vector<std::string>{"sched:a:10", "sched:b:20", "sched:b:20", "sched:c:30"}));
}

TEST_F(Scheduler, TheWaitIsTheTimeToTheNextEnabledRowBetweenOneAndSixtySeconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t next;
    bool enabled;
  };
  const struct {
    const char* what;
    std::vector<Row> rows;
    std::int64_t now;
    std::uint64_t wait;
  } cases[] = {
      {"no rows", {}, 1000, 60},
      {"only disabled rows", {{1001, false}}, 1000, 60},
      {"overdue", {{500, true}}, 1000, 1},
      {"due now", {{1000, true}}, 1000, 1},
      {"half a minute", {{1030, true}}, 1000, 30},
      {"far off", {{1500, true}}, 1000, 60},
      {"the earliest enabled row", {{1005, false}, {1045, true}, {1010, true}}, 1000, 10},
      {"largest time", {{kMax, true}}, 0, 60},
      {"smallest time at the largest now", {{kMin, true}}, kMax, 1},
      {"largest time at the smallest now", {{kMax, true}}, kMin, 60},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM node_schedule");
    int n = 0;
    for (const auto& r : c.rows) put(fmt::format("r{}", n++), r.next, 300, "null", r.enabled);
    EXPECT_EQ(sched_->sleep_secs(c.now), c.wait) << c.what;
  }
}

TEST_F(Scheduler, AMissingTableFailsThePassAndTheWaitIsAMinute) {
  put("a", 10);
  sql("DROP TABLE node_schedule");
  auto pass = sched_->run_due(1000);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "query due");
  EXPECT_EQ(sched_->sleep_secs(1000), 60u);
  EXPECT_TRUE(invoker_->commands().empty());
}

TEST_F(Scheduler, TheThreadRunsADueRowAtOnce) {
  put("a", 0, 3600, R"({"v":1})");
  NodeScheduler::start(sched_);
  NodeScheduler::start(sched_);
  ASSERT_TRUE(eventually([&] { return next_run("a") > 0; }));
  EXPECT_EQ(invoker_->request_ids(), std::vector<std::string>{"sched:a:0"});
  EXPECT_GE(next_run("a"), 3600);
}

// A stop cuts the thread's wait short and joins it: no row runs after it.
TEST_F(Scheduler, AStopEndsTheThreadInItsWait) {
  put("a", 0, 3600, R"({"v":1})");
  NodeScheduler::start(sched_);
  ASSERT_TRUE(eventually([&] { return next_run("a") > 0; }));
  sched_->stop();
  put("b", 0, 3600, R"({"v":2})");
  NodeScheduler::start(sched_);
  EXPECT_EQ(invoker_->request_ids(), std::vector<std::string>{"sched:a:0"});
  EXPECT_EQ(next_run("b"), 0);
}

TEST_F(Scheduler, TheThreadLogsAFailedPassAndGoesOn) {
  zorvik::testing::LogFileCapture log;
  sql("DROP TABLE node_schedule");
  NodeScheduler::start(sched_);
  ASSERT_TRUE(eventually([&] { return log.has("node scheduler run_due failed: query due: "); })) << log.text();
}

TEST(ListSchedule, NoFileGivesNoRowsAndCreatesNone) {
  zorvik::testing::TempDir dir;
  const auto path = dir / "nodes/schedule.db";
  EXPECT_TRUE(must(list_schedule(path)).empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(ListSchedule, AFileWithoutTheTableIsAnError) {
  zorvik::testing::TempDir dir;
  const auto path = dir / "schedule.db";
  ASSERT_TRUE(must(zorvik::sqlite::Database::open(path)).exec("CREATE TABLE other (x)"));
  auto rows = list_schedule(path);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "list schedule");
}

TEST_F(Scheduler, ListScheduleReadsTheRowsWhileTheSchedulerHoldsTheFile) {
  put("late", 900, 60, R"({"a":1})");
  put("early", 100, 30, "null", false, "files");
  EXPECT_EQ(must(list_schedule(path_)), (std::vector<ScheduleEntry>{
                                            {"early", "files", "ping", "null", 30, 100, false},
                                            {"late", "echo", "ping", R"({"a":1})", 60, 900, true},
                                        }));
}
