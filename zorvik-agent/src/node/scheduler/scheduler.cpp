#include "node/scheduler/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "common/workers.hpp"
#include "managed_config/permits.hpp"

namespace zorvik_agent::node::scheduler {
namespace {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

constexpr const char* kTarget = "zorvik_agent::node_scheduler";
constexpr const char* kPermitHolder = "node_scheduler::run_due";
constexpr std::int64_t kMaxWaitSecs = 60;
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kCreateTable = R"(CREATE TABLE IF NOT EXISTS node_schedule (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  op TEXT NOT NULL,
  params_json TEXT NOT NULL DEFAULT 'null',
  interval_secs INTEGER NOT NULL,
  next_run_at INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  config_interval_secs INTEGER
))";

constexpr std::string_view kColumns = "SELECT id, domain, op, params_json, interval_secs, next_run_at, enabled ";

constexpr std::string_view kUpsert =
    "INSERT INTO node_schedule (id, domain, op, params_json, interval_secs, next_run_at, enabled, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7) "
    "ON CONFLICT(id) DO UPDATE SET domain = excluded.domain, op = excluded.op, params_json = excluded.params_json, "
    "interval_secs = excluded.interval_secs, next_run_at = excluded.next_run_at, enabled = 1, "
    "updated_at = excluded.updated_at";

// The WHERE of the conflict branch leaves a row alone while its configured
// interval is the one applied last, so changes() tells whether anything moved.
constexpr std::string_view kApplyConfig =
    "INSERT INTO node_schedule (id, domain, op, params_json, interval_secs, next_run_at, enabled, updated_at, "
    "config_interval_secs) VALUES (?1, ?2, ?3, '{}', ?4, ?5, 1, ?6, ?4) "
    "ON CONFLICT(id) DO UPDATE SET interval_secs = excluded.interval_secs, "
    "config_interval_secs = excluded.config_interval_secs, next_run_at = excluded.next_run_at, "
    "updated_at = excluded.updated_at WHERE node_schedule.config_interval_secs IS NOT excluded.config_interval_secs";

// ?1 is now (never negative), so the subtraction cannot overflow and the sum saturates.
constexpr std::string_view kDefer =
    "UPDATE node_schedule SET next_run_at = ?1 + MIN(interval_secs, 9223372036854775807 - ?1), updated_at = ?2 "
    "WHERE id = ?3";

// now + secs, held at the largest time instead of wrapping.
std::int64_t later(std::int64_t now, std::int64_t secs) {
  if (secs > 0 && now > kMaxTime - secs) return kMaxTime;
  return now + secs;
}

Result<std::vector<ScheduleEntry>> read_rows(sql::Statement& st) {
  std::vector<ScheduleEntry> rows;
  while (ZV_TRY(st.step())) {
    ScheduleEntry e;
    e.id = ZV_TRY(st.column<std::string>(0));
    e.domain = ZV_TRY(st.column<std::string>(1));
    e.op = ZV_TRY(st.column<std::string>(2));
    e.params_json = ZV_TRY(st.column<std::string>(3));
    e.interval_secs = ZV_TRY(st.column<std::int64_t>(4));
    e.next_run_at = ZV_TRY(st.column<std::int64_t>(5));
    e.enabled = ZV_TRY(st.column<bool>(6));
    rows.push_back(std::move(e));
  }
  return rows;
}

Result<std::vector<ScheduleEntry>> select_all(sql::Database& db) {
  auto st = ZV_TRY(db.prepare_cached(fmt::format("{}FROM node_schedule ORDER BY next_run_at, id", kColumns)));
  return read_rows(st);
}

node_abi::InvokeCommand command_for(const ScheduleEntry& row) {
  node_abi::InvokeCommand cmd;
  cmd.protocol_version = node_abi::kProtocolVersion;
  cmd.request_id = fmt::format("sched:{}:{}", row.id, row.next_run_at);
  cmd.domain = row.domain;
  cmd.op = row.op;
  auto params = zorvik::parse_json_strict(row.params_json);
  cmd.params = params ? std::move(*params) : zorvik::Json();
  cmd.context = node_abi::InvokeContext::sched();
  return cmd;
}

// The thread holds the scheduler only for a pass, so that its owners' last
// release ends it.
void scheduler_loop(const std::weak_ptr<NodeScheduler>& weak, zorvik::StopChannel& stop) {
  for (;;) {
    std::chrono::seconds wait{0};
    {
      auto scheduler = weak.lock();
      if (!scheduler) return;
      if (auto ran = scheduler->run_due(unix_now()); !ran) {
        zorvik::log::warn(kTarget, "node scheduler run_due failed: " + ran.error().render());
      }
      wait = std::chrono::seconds(scheduler->sleep_secs(unix_now()));
    }
    if (stop.receive_for(wait)) return;
  }
}

}  // namespace

struct NodeScheduler::State {
  std::shared_ptr<NodeInvoker> invoker;
  std::mutex mu;
  sql::Database db;
  // Last, so that it is joined before the rest goes.
  zorvik::OwnedWorker worker;
};

NodeScheduler::NodeScheduler(std::unique_ptr<State> state) : state_(std::move(state)) {}
NodeScheduler::~NodeScheduler() = default;

Result<std::shared_ptr<NodeScheduler>> NodeScheduler::open(const fs::path& path, std::shared_ptr<NodeInvoker> invoker) {
  // The folder is the agent's own: owner-only, whatever the umask.
  if (fs::path parent = path.parent_path(); !parent.empty())
    ZV_TRY_CTX(zorvik::create_dirs(parent, 0700), fmt::format("create {}", path.string()));
  sql::OpenOptions options;
  options.no_mutex = true;  // every use goes through State::mu
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.wal = true;
  auto db = ZV_TRY(sql::Database::open(path, options));
  ZV_TRY_CTX(db.exec(kCreateTable), "create node_schedule table");
  // Files from before the configured interval was kept gain its column; on
  // any other file the column exists and the statement fails harmlessly.
  (void)db.exec("ALTER TABLE node_schedule ADD COLUMN config_interval_secs INTEGER");

  auto state = std::make_unique<State>();
  state->invoker = std::move(invoker);
  state->db = std::move(db);
  return std::shared_ptr<NodeScheduler>(new NodeScheduler(std::move(state)));
}

Status NodeScheduler::upsert(std::string_view id, std::string_view domain, std::string_view op,
                             std::string_view params_json, std::int64_t interval_secs) {
  const std::int64_t interval = std::max<std::int64_t>(interval_secs, 1);
  const std::int64_t now = unix_now();
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(sql::exec_bound(state_->db, kUpsert, id, domain, op, params_json, interval,
                                              later(now, interval), node_abi::now_rfc3339()),
                              "upsert schedule entry");
}

Result<bool> NodeScheduler::apply_config_interval(std::string_view id, std::string_view domain, std::string_view op,
                                                  std::int64_t interval_secs) {
  const std::int64_t interval = std::max<std::int64_t>(interval_secs, 1);
  const std::int64_t now = unix_now();
  std::lock_guard lock(state_->mu);
  auto applied = [&]() -> Result<bool> {
    ZV_TRY(sql::exec_bound(state_->db, kApplyConfig, id, domain, op, interval, later(now, interval),
                           node_abi::now_rfc3339()));
    return state_->db.changes() > 0;
  };
  return zorvik::with_context(applied(), "apply config interval");
}

Status NodeScheduler::defer_full_interval(std::string_view id) {
  const std::int64_t now = unix_now();
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(sql::exec_bound(state_->db, kDefer, now, node_abi::now_rfc3339(), id),
                              "defer schedule entry");
}

Status NodeScheduler::remove(std::string_view id) {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(sql::exec_bound(state_->db, "DELETE FROM node_schedule WHERE id = ?1", id),
                              "remove schedule entry");
}

Status NodeScheduler::remove_domain(std::string_view domain) {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(sql::exec_bound(state_->db, "DELETE FROM node_schedule WHERE domain = ?1", domain),
                              "remove schedule entries for domain");
}

Result<std::vector<ScheduleEntry>> NodeScheduler::list() {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(select_all(state_->db), "list schedule");
}

Result<std::uint64_t> NodeScheduler::run_due(std::int64_t now) {
  std::vector<ScheduleEntry> due;
  {
    std::lock_guard lock(state_->mu);
    auto query = [&]() -> Result<std::vector<ScheduleEntry>> {
      auto st = ZV_TRY(state_->db.prepare_cached(fmt::format(
          "{}FROM node_schedule WHERE enabled = 1 AND next_run_at <= ?1 ORDER BY next_run_at, id", kColumns)));
      ZV_TRY(st.bind_all(now));
      return read_rows(st);
    };
    due = ZV_TRY_CTX(query(), "query due");
  }

  std::uint64_t ran = 0;
  for (const auto& row : due) {
    auto command = command_for(row);
    auto permit = zorvik_core::managed_config::begin_application_operation(kPermitHolder);
    // A configuration restart has begun: this row and the rest stay due.
    if (!permit) break;
    (void)state_->invoker->invoke(command);
    {
      std::lock_guard lock(state_->mu);
      ZV_TRY_CTX(
          sql::exec_bound(state_->db, "UPDATE node_schedule SET next_run_at = ?1, updated_at = ?2 WHERE id = ?3",
                          later(now, std::max<std::int64_t>(row.interval_secs, 1)), node_abi::now_rfc3339(), row.id),
          fmt::format("move schedule entry {} on", row.id));
    }
    ++ran;
  }
  return ran;
}

std::uint64_t NodeScheduler::sleep_secs(std::int64_t now) {
  std::optional<std::int64_t> next;
  {
    std::lock_guard lock(state_->mu);
    auto query = [&]() -> Result<std::optional<std::int64_t>> {
      auto st = ZV_TRY(state_->db.prepare_cached("SELECT MIN(next_run_at) FROM node_schedule WHERE enabled = 1"));
      ZV_TRY(st.step());
      return st.column<std::optional<std::int64_t>>(0);
    };
    auto r = query();
    if (r) next = *r;
  }
  if (!next) return kMaxWaitSecs;
  if (*next <= now) return 1;
  // Unsigned, the difference of any two 64-bit times is exact.
  const std::uint64_t wait = static_cast<std::uint64_t>(*next) - static_cast<std::uint64_t>(now);
  return std::min<std::uint64_t>(wait, kMaxWaitSecs);
}

void NodeScheduler::start(const std::shared_ptr<NodeScheduler>& scheduler) {
  if (!scheduler) return;
  try {
    std::weak_ptr<NodeScheduler> weak = scheduler;
    (void)scheduler->state_->worker.start([weak](zorvik::StopChannel& stop) { scheduler_loop(weak, stop); },
                                          "zorvik-node-sch");
  } catch (const std::system_error& e) {
    // No thread, no periodic runs this time; a later start may try again.
    zorvik::log::error(kTarget, "node scheduler thread not started", {{"error", e.what()}});
  }
}

void NodeScheduler::stop() {
  state_->worker.stop_and_join();
}

Result<std::vector<ScheduleEntry>> list_schedule(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::vector<ScheduleEntry>{};
  sql::OpenOptions options;
  options.create = false;
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto db = ZV_TRY(sql::Database::open(path, options));
  return zorvik::with_context(select_all(db), "list schedule");
}

std::int64_t unix_now() {
  return static_cast<std::int64_t>(zorvik::unix_seconds_now());
}

}  // namespace zorvik_agent::node::scheduler
