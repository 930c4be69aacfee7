#pragma once
// Every node invocation of the agent runs through one NodeDispatcher, which
// always answers with an InvokeResult: the reserved operation "unregister"
// and the built-in domains inside the agent, every plug-in in a child copy of
// the agent (`__invoke-node`) under a time limit, at most a fixed number of
// children at once. Plug-in invocations wait in one queue, per domain, that
// the slots serve fairly: the next slot goes to the waiting domain with the
// fewest children running, and no domain holds every slot while another
// waits. A slot's thread exists only while there is work for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::inventory {
class BuiltinCollectors;
}

namespace zorvik_agent::node {

class NodeReportService;

// What "unregister" and republish_registry need.
struct UnregisterDeps {
  std::filesystem::path root;
  std::shared_ptr<node::scheduler::NodeScheduler> scheduler;
  std::shared_ptr<NodeReportService> report_service;
};

// {protocol_version 1, request_id, domain, op of `command`, code, message}.
node_abi::InvokeResult result(const node_abi::InvokeCommand& command, std::int32_t code, std::string message);

class NodeDispatcher final : public node::scheduler::NodeInvoker, public std::enable_shared_from_this<NodeDispatcher> {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{60};
  // How many submitted plug-in invocations may wait for a slot, in all and
  // of one domain; past either the invocation is refused as busy.
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr std::size_t kMaxWaitingPerDomain = 16;

  using Answer = std::function<void(node_abi::InvokeResult)>;

  // `max_children` slots (at least 1); without `inventory` no built-in
  // domain is served. Fails with "resolve current_exe for node dispatch".
  static zorvik::Result<std::shared_ptr<NodeDispatcher>> create(
      unsigned max_children, std::shared_ptr<inventory::BuiltinCollectors> inventory);

  // The same with an explicit executable for the children (tests).
  static std::shared_ptr<NodeDispatcher> with_executable(std::filesystem::path executable, unsigned max_children,
                                                         std::shared_ptr<inventory::BuiltinCollectors> inventory);

  void set_unregister_deps(UnregisterDeps deps);
  // Lets them go again (the scheduler holds the dispatcher too).
  void clear_unregister_deps();
  // Publishes the catalogue again when the dependencies are set; failures are only logged.
  void republish_registry();

  // Blocks until the result exists.
  node_abi::InvokeResult invoke_with_timeout(const node_abi::InvokeCommand& command, std::chrono::nanoseconds limit);
  // invoke_with_timeout with the default limit.
  node_abi::InvokeResult invoke(const node_abi::InvokeCommand& command) override;

  // The same without blocking: `done` gets the result once, on another
  // thread. A plug-in invocation that finds the queue full is not queued:
  // its refusal, -100 "node host busy: …", is returned at once instead and
  // `done` is never called. Waiting callers of invoke_with_timeout are not
  // counted against the bound (each holds a thread of its own already).
  std::optional<node_abi::InvokeResult> submit(const node_abi::InvokeCommand& command, std::chrono::nanoseconds limit,
                                               Answer done);

  const std::filesystem::path& executable() const { return executable_; }

  // For the agent's stop: what waits is answered -100 "node host stopping"
  // (and so is anything submitted later), and the children running now are
  // killed, so that every invocation thread ends soon.
  void stop();

  NodeDispatcher(std::filesystem::path executable, unsigned max_children,
                 std::shared_ptr<inventory::BuiltinCollectors> inventory);

 private:
  node_abi::InvokeResult unregister(const node_abi::InvokeCommand& command);
  std::optional<node_abi::InvokeResult> native_policy(const node_abi::InvokeCommand& command);
  node_abi::InvokeResult builtin(const node_abi::InvokeCommand& command);
  node_abi::InvokeResult external(const node_abi::InvokeCommand& command, std::chrono::nanoseconds limit);
  std::optional<UnregisterDeps> deps_copy();

  struct Waiting {
    node_abi::InvokeCommand command;
    std::chrono::nanoseconds limit{};
    Answer done;
    std::uint64_t order = 0;
    bool counted = false;  // against kMaxWaiting
  };
  bool is_external(const node_abi::InvokeCommand& command) const;
  // Queues a plug-in invocation and makes sure a slot's thread will see it;
  // the refusal when the queue is full.
  std::optional<node_abi::InvokeResult> enqueue(Waiting waiting);
  // Under queue_mutex_: the next invocation a free slot should run.
  std::optional<Waiting> take_next();
  void serve_slots();

  std::filesystem::path executable_;
  std::shared_ptr<inventory::BuiltinCollectors> inventory_;

  unsigned slots_ = 1;
  std::mutex queue_mutex_;
  std::map<std::string, std::deque<Waiting>, std::less<>> waiting_;  // by domain
  std::map<std::string, unsigned, std::less<>> running_;             // children by domain
  std::size_t counted_waiting_ = 0;
  std::uint64_t next_order_ = 0;
  unsigned serving_ = 0;  // slot threads alive
  bool stopping_ = false;

  std::mutex deps_mutex_;
  std::optional<UnregisterDeps> deps_;
};

}  // namespace zorvik_agent::node
