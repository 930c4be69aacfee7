#pragma once
// Every node invocation of the agent runs through one NodeDispatcher, which
// always answers with an InvokeResult: the reserved operation "unregister"
// and the built-in domains inside the agent, every plug-in in a child copy of
// the agent (`__invoke-node`) under a time limit, at most a fixed number of
// children at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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
  std::shared_ptr<node_scheduler::NodeScheduler> scheduler;
  std::shared_ptr<NodeReportService> report_service;
};

// {protocol_version 1, request_id, domain, op of `command`, code, message}.
node_abi::InvokeResult result(const node_abi::InvokeCommand& command, std::int32_t code, std::string message);

class NodeDispatcher final : public node_scheduler::NodeInvoker {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{60};

  // `max_children` slots (at least 1); without `inventory` no built-in
  // domain is served. Fails with "resolve current_exe for node dispatch".
  static zorvik::Result<std::shared_ptr<NodeDispatcher>> create(
      unsigned max_children, std::shared_ptr<inventory::BuiltinCollectors> inventory);

  // The same with an explicit executable for the children (tests).
  static std::shared_ptr<NodeDispatcher> with_executable(std::filesystem::path executable, unsigned max_children,
                                                         std::shared_ptr<inventory::BuiltinCollectors> inventory);

  void set_unregister_deps(UnregisterDeps deps);
  // Publishes the catalogue again when the dependencies are set; failures are only logged.
  void republish_registry();

  // Blocks until the result exists.
  node_abi::InvokeResult invoke_with_timeout(const node_abi::InvokeCommand& command, std::chrono::nanoseconds limit);
  // invoke_with_timeout with the default limit.
  node_abi::InvokeResult invoke(const node_abi::InvokeCommand& command) override;

  const std::filesystem::path& executable() const { return executable_; }

  NodeDispatcher(std::filesystem::path executable, unsigned max_children,
                 std::shared_ptr<inventory::BuiltinCollectors> inventory);

 private:
  node_abi::InvokeResult unregister(const node_abi::InvokeCommand& command);
  std::optional<node_abi::InvokeResult> native_policy(const node_abi::InvokeCommand& command);
  node_abi::InvokeResult builtin(const node_abi::InvokeCommand& command);
  node_abi::InvokeResult external(const node_abi::InvokeCommand& command, std::chrono::nanoseconds limit);
  std::optional<UnregisterDeps> deps_copy();

  std::filesystem::path executable_;
  std::shared_ptr<inventory::BuiltinCollectors> inventory_;

  // Child slots: a counting semaphore whose waiters queue on `slot_queue_`.
  std::mutex slot_queue_;
  std::mutex slot_mutex_;
  std::condition_variable slot_returned_;
  unsigned free_slots_ = 0;

  std::mutex deps_mutex_;
  std::optional<UnregisterDeps> deps_;
};

}  // namespace zorvik_agent::node
