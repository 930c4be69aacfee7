#pragma once
// Periodic node invocations: the `node_schedule` table of nodes/schedule.db
// (WAL) and the thread that invokes every due row through a NodeInvoker and
// moves the row one interval on. Rows come from the cloud (schedule.upsert
// and schedule.remove) and from the agent's configuration ("builtin:<domain>").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node::scheduler {

// What the scheduler calls with one command; the node dispatcher implements it.
class NodeInvoker {
 public:
  virtual ~NodeInvoker() = default;
  virtual node_abi::InvokeResult invoke(const node_abi::InvokeCommand& command) = 0;
};

// One `node_schedule` row as read.
struct ScheduleEntry {
  std::string id;
  std::string domain;
  std::string op;
  std::string params_json;
  std::int64_t interval_secs = 0;
  std::int64_t next_run_at = 0;  // Unix seconds
  bool enabled = true;

  bool operator==(const ScheduleEntry&) const = default;
};

class NodeScheduler {
 public:
  // Creates the parent folders, opens or creates the file in WAL mode and
  // brings the table up to date.
  static zorvik::Result<std::shared_ptr<NodeScheduler>> open(const std::filesystem::path& path,
                                                             std::shared_ptr<NodeInvoker> invoker);

  ~NodeScheduler();
  NodeScheduler(const NodeScheduler&) = delete;
  NodeScheduler& operator=(const NodeScheduler&) = delete;

  // Inserts or replaces a cloud row (interval at least 1, due one interval
  // from now, enabled again); the configured interval is kept.
  zorvik::Status upsert(std::string_view id, std::string_view domain, std::string_view op, std::string_view params_json,
                        std::int64_t interval_secs);
  // Inserts a configuration row, or changes an existing row's interval only
  // when the configured interval differs from the last one applied. True
  // when a row was inserted or changed.
  zorvik::Result<bool> apply_config_interval(std::string_view id, std::string_view domain, std::string_view op,
                                             std::int64_t interval_secs);
  // Moves the row's next run one full interval from now; an unknown id changes nothing.
  zorvik::Status defer_full_interval(std::string_view id);
  zorvik::Status remove(std::string_view id);
  zorvik::Status remove_domain(std::string_view domain);
  // Every row, next run ascending.
  zorvik::Result<std::vector<ScheduleEntry>> list();

  // One pass over the rows due at `now` (Unix seconds); the number run.
  zorvik::Result<std::uint64_t> run_due(std::int64_t now);
  // The wait before the next pass: 1 to 60 s.
  std::uint64_t sleep_secs(std::int64_t now);

  // Starts the scheduler thread "zorvik-node-sch" (once); it runs until
  // `stop` or the scheduler's end.
  static void start(const std::shared_ptr<NodeScheduler>& scheduler);
  // Ends the thread: its wait is cut short, a pass under way finishes first.
  void stop();

 private:
  struct State;
  explicit NodeScheduler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every row of the file at `path`, next run ascending; no file gives no rows
// (and creates none). A file without the table is an error.
zorvik::Result<std::vector<ScheduleEntry>> list_schedule(const std::filesystem::path& path);

// The system clock in whole Unix seconds (0 before 1970).
std::int64_t unix_now();

}  // namespace zorvik_agent::node::scheduler
