#pragma once
// The cloud's node control messages: invocations, admitted exactly once per
// request id and answered with their InvokeResult on the result topic, and the
// messages that enable or disable an installed node or add or remove a row of
// the node schedule (never answered).
//
// Messages reach the service already checked by their subscription (size,
// and signature when signed control is on) and read as JSON. The subscription
// calls accept_invoke for an invocation on its own thread and start_invoke
// for an admitted command, which the dispatcher's queue runs; every other
// message goes to handle.
//
// An answer always goes out: one too large to publish is replaced by a small
// refusal that says so, and one that cannot be recorded (a full disk) is
// published from memory.

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"
#include "node/control/invoke_store.hpp"
#include "node_abi/records.hpp"

namespace zorvik_core::transport {
class Transport;
}
namespace zorvik_agent::node {
class NodeDispatcher;
}
namespace zorvik_agent::node::scheduler {
class NodeScheduler;
}

namespace zorvik_agent::node::control {

// The in-memory duplicate guard: request id -> the instant it was first
// admitted. An entry stays when its invocation ends and leaves only when a
// later admission finds it kTtl old or older.
class DedupCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTtl{600};

  // Forgets every entry kTtl old or older at `now`, then claims `request_id`:
  // true (and recorded at `now`) when it was not held. `now` never goes
  // back from one call to the next.
  bool admit(std::string_view request_id, Clock::time_point now);
  // Lets `request_id` be admitted again.
  void forget(std::string_view request_id);
  std::size_t size() const { return first_seen_.size(); }

 private:
  std::unordered_map<std::string, Clock::time_point> first_seen_;
  // The same entries oldest first, so a sweep stops at the first young one.
  std::deque<std::pair<Clock::time_point, std::string>> by_age_;
};

// The warning text for a message whose kind names no action:
// "unknown node control kind: None" without a text `kind`, otherwise
// "unknown node control kind: Some(\"<kind>\")" with quotes, backslashes and
// control characters escaped.
std::string unknown_kind_warning(const zorvik::Json& message);

class NodeControlService {
 public:
  // How long the outbox drainer keeps off a result while it is published directly.
  static constexpr std::chrono::seconds kDirectHold{30};
  static constexpr std::chrono::seconds kPublishTimeout{10};
  static constexpr std::int64_t kDedupRetentionDays = 30;
  static constexpr std::size_t kDefaultResultLimit = 131072;

  // The registry is <base_dir>/data/registry.db; `device_id` stamps the
  // outgoing rows; `result_topic` is node/report/result under the device's root.
  NodeControlService(std::shared_ptr<node::NodeDispatcher> dispatcher,
                     std::shared_ptr<node::scheduler::NodeScheduler> scheduler, std::shared_ptr<NodeInvokeStore> store,
                     std::filesystem::path base_dir, std::string device_id, std::string result_topic);

  // The service with results published directly on `transport` while it is
  // connected (replacing any earlier transport).
  NodeControlService with_direct_publish(std::shared_ptr<zorvik_core::transport::Transport> transport) &&;
  // The service with answers kept to `bytes` (the transport's publish limit; 0: the default).
  NodeControlService with_result_limit(std::size_t bytes) &&;

  NodeControlService(NodeControlService&&) noexcept;
  NodeControlService& operator=(NodeControlService&&) noexcept;
  ~NodeControlService();

  // "invoke", or no text `kind` with the members domain, op and request_id.
  static bool is_invoke(const zorvik::Json& message);

  // Acts on a message of any kind; an invocation is admitted and run on this thread.
  void handle(const zorvik::Json& message);
  // Admission: the command to run (with the control context), or none when
  // the message is dropped (a duplicate, no InvokeCommand, no permit).
  std::optional<node_abi::InvokeCommand> accept_invoke(const zorvik::Json& message);
  // Runs an admitted command, stores its result with an outbox row and
  // publishes it directly when connected.
  void run_invoke(const node_abi::InvokeCommand& command);
  // The same through the dispatcher's queue, without blocking: the answer is
  // completed on a slot's thread, or at once (queued for the outbox) when
  // the host is too busy to take the command.
  static void start_invoke(const std::shared_ptr<NodeControlService>& service, node_abi::InvokeCommand command);
  // Records and delivers the result of an admitted command, publishing it
  // directly (confirmed, on this thread) while connected.
  void complete_invoke(const node_abi::InvokeCommand& command, node_abi::InvokeResult result);
  // Delivers the refusal of a command the host was too busy to take, through
  // the outbox, and releases its claim on the request id.
  void answer_busy(const node_abi::InvokeCommand& command, node_abi::InvokeResult result);
  // Queues a recorded result on the result topic, due at once; never publishes directly.
  void republish_result(std::string_view result_json);
  // The "enable" and "disable" kinds: failures change nothing and are not logged.
  void set_enabled(const zorvik::Json& message, bool enabled);

  const std::string& result_topic() const { return result_topic_; }

 private:
  // The result as published and recorded: itself, or the refusal that says
  // it is over the publish limit.
  std::string fit_result(const node_abi::InvokeCommand& command, std::string result_json) const;
  void schedule_upsert(const zorvik::Json& message);
  void schedule_remove(const zorvik::Json& message);

  std::shared_ptr<node::NodeDispatcher> dispatcher_;
  std::shared_ptr<node::scheduler::NodeScheduler> scheduler_;
  std::shared_ptr<NodeInvokeStore> store_;
  std::filesystem::path base_dir_;
  std::string device_id_;
  std::string result_topic_;
  struct Guard {
    std::mutex mutex;
    DedupCache cache;
  };
  std::unique_ptr<Guard> guard_;
  std::shared_ptr<zorvik_core::transport::Transport> direct_;
  std::size_t result_limit_ = kDefaultResultLimit;
};

}  // namespace zorvik_agent::node::control
