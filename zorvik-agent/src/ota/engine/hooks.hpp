#pragma once
// What the engine gives the plan executor to call once a session has reached
// its final state: the inventory collects again, the node catalogue is
// published again.

#include <memory>
#include <vector>

#include "ota/executor/plan_executor.hpp"

namespace zorvik_agent::inventory {
class PostSessionCollector;
}
namespace zorvik_agent::node {
class NodeReportService;
}

namespace zorvik_agent::ota::engine {

class InventorySessionHook final : public executor::SessionTerminalHook {
 public:
  explicit InventorySessionHook(std::shared_ptr<inventory::PostSessionCollector> inventory);
  void on_session_terminal() override;

 private:
  std::shared_ptr<inventory::PostSessionCollector> inventory_;
};

// A failed publish is logged ("post-session node registry report failed")
// and not passed on.
class NodeReportSessionHook final : public executor::SessionTerminalHook {
 public:
  explicit NodeReportSessionHook(std::shared_ptr<node::NodeReportService> service);
  void on_session_terminal() override;

 private:
  std::shared_ptr<node::NodeReportService> service_;
};

class CompositeSessionHook final : public executor::SessionTerminalHook {
 public:
  explicit CompositeSessionHook(std::vector<std::shared_ptr<executor::SessionTerminalHook>> hooks);
  void on_session_terminal() override;

 private:
  std::vector<std::shared_ptr<executor::SessionTerminalHook>> hooks_;
};

}  // namespace zorvik_agent::ota::engine
