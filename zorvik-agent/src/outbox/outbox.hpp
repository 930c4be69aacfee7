#pragma once
// The report outbox: every message any facility must get to the cloud at
// least once, stored in state.db before it is sent and retired only once the
// broker confirmed it (or it was given up). The outbox knows rows — topic,
// payload, tenant stamp, an optional deployment and whether the row is its
// deployment's terminal report — and nothing of what they mean. A facility
// whose rows need bookkeeping when they leave registers a delivery hook; the
// retire runs it inside its own transaction, so a row and its owner's
// bookkeeping go together or not at all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "store/database.hpp"
#include "store/tenant.hpp"

namespace zorvik_agent::outbox {

using zorvik::Result;
using zorvik::Status;
using zorvik_agent::store::TenantStamp;

struct OutboxRow {
  std::int64_t id = 0;
  std::string topic;
  std::string payload;
  std::string created_at;
  std::int32_t attempts = 0;
  std::string next_at;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  std::optional<std::string> deployment_id;
  bool terminal = false;
  bool operator==(const OutboxRow&) const = default;
};

// A row a retire removed, as a delivery hook sees it. The payload is read
// only for a hook that asks for it; otherwise it is empty.
struct RetiredRow {
  std::int64_t id = 0;
  std::string_view topic;
  std::string_view payload;
  const std::optional<std::string>* deployment_id = nullptr;
  bool terminal = false;
};

// Work a hook leaves until the retire has committed (what needs a
// transaction of its own). Run in order, on the retiring thread.
using AfterCommit = std::vector<std::function<void()>>;

struct DeliveryHook {
  // Whether a row is the hook's, from what every row carries; the payload is
  // not read for this.
  std::function<bool(std::string_view topic, bool has_deployment, bool terminal)> claims;
  // Whether the hook reads the payload of the rows it claims.
  bool reads_payload = false;
  // Runs inside the retire's transaction on the locked connection, once for
  // each claimed row the retire removed (a row found gone already is not
  // handed on). An error rolls the whole retire back.
  std::function<Status(zorvik::sqlite::Database& db, const RetiredRow& row, const std::string& reported_at,
                       AfterCommit& after)>
      retired;
};

class Outbox : public zorvik_agent::store::Repository {
 public:
  explicit Outbox(std::shared_ptr<zorvik_agent::store::Database> database);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The owner's hook, in place of one it registered before. Hooks run in the
  // order their owners first registered.
  void register_delivery_hook(std::string owner, DeliveryHook hook);
  // A further condition for a terminal row to be due: an SQL expression over
  // the due query's row `o` (the owner's own text, never outside input), in
  // place of one the owner registered before.
  void register_terminal_gate(std::string owner, std::string condition);

  // How an insert commits: `durable` waits for the disk; `before_delivery`
  // does not (Database::RelaxedCommits), since the drainer makes the log
  // durable before it sends any row (sync_before_delivery). Either way the
  // row, and everything committed before it, is on the disk before the
  // report leaves.
  enum class Commit { durable, before_delivery };
  // Stores a report for delivery and wakes the drainer; returns the row id.
  Result<std::int64_t> outbox_insert(std::string_view topic, std::string_view payload, const TenantStamp& tenant,
                                     const std::optional<std::string>& deployment_id, bool terminal,
                                     Commit commit = Commit::durable);
  // Makes every commit so far durable; the drainer calls it before it sends
  // the rows it has read.
  Status sync_before_delivery() { return make_durable(); }
  // The same inside a caller's transaction on the locked connection, due at
  // `next_at`; the caller wakes the drainer (notify) once it has committed,
  // when the row is due at once. `what` names the insert in its error.
  static Result<std::int64_t> insert_conn(zorvik::sqlite::Database& db, std::string_view topic,
                                          std::string_view payload, const TenantStamp& tenant,
                                          const std::optional<std::string>& deployment_id, bool terminal,
                                          std::string_view created_at, std::string_view next_at,
                                          std::string_view what = "enqueue report");

  // Rows that may be sent now, in send order: a row is due when its time has
  // come and no earlier non-terminal row of its deployment is still waiting;
  // a terminal row also waits for every other non-terminal row of its
  // deployment and for the registered gates.
  Result<std::vector<OutboxRow>> outbox_drain_due(std::int64_t limit);
  // The same into `rows`, whose elements (and their strings' storage) are
  // reused from the caller's previous turn; on failure `rows` is left empty.
  Status outbox_drain_due(std::int64_t limit, std::vector<OutboxRow>& rows);
  // Whether no row is left at all (none waits, due or not).
  Result<bool> outbox_is_empty();
  // Retires a delivered (or abandoned) row; a missing row is no error.
  Status outbox_mark_published(std::int64_t id);
  // Retires each row as outbox_mark_published does, all in one transaction:
  // a failure on any row leaves every row of the batch as it was.
  Status outbox_mark_published_batch(std::span<const std::int64_t> ids);
  // The same for rows as outbox_drain_due returned them, without reading them
  // back: a row's topic, payload, deployment and terminal flag never change
  // once written and ids are never reused, so only whether the row still
  // exists is asked of the table (by the delete itself). With `left_empty`,
  // whether no row at all is left once the retire has committed, read under
  // the same hold of the lock (left unchanged when the retire or that read
  // fails; a failed read does not fail the retire).
  Status outbox_mark_published_rows(std::span<const OutboxRow> rows, bool* left_empty = nullptr);
  Status outbox_mark_failed(std::int64_t id, std::int32_t attempts, std::string_view next_at);
  // Ends a hold: the row is due now.
  Status outbox_release(std::int64_t id);

  // Wakes the drainer.
  void notify();
  // Waits for a wake-up or the timeout; a wake-up sent while nobody waited is not lost.
  void wait_outbox(std::chrono::nanoseconds timeout);

 private:
  struct Hooks;
  std::shared_ptr<const Hooks> hooks() const;
  std::string due_query() const;

  // Runs `deletes` in one immediate transaction, then the hooks' after-commit
  // work. `relaxed`: the commit does not wait for the disk (see outbox.cpp).
  enum class RetireDurability { full, relaxed };
  Status retire_in_one_transaction(
      const std::function<Status(const Hooks& hooks, const std::string& reported_at, AfterCommit& after)>& deletes,
      RetireDurability durability = RetireDurability::full, bool* left_empty = nullptr);
  // Up to one group of ids of a retire, inside the caller's transaction.
  Status retire_rows(const Hooks& hooks, std::span<const std::int64_t> ids, const std::string& reported_at,
                     AfterCommit& after);

  mutable std::mutex hooks_mutex_;
  std::shared_ptr<const Hooks> hooks_;

  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  bool notified_ = false;
};

}  // namespace zorvik_agent::outbox
