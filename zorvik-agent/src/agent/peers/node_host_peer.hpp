#pragma once
// The node host as a peer of the agent: the node log database, the catalogue
// and its reports, the dispatcher that OTA's sessions call too, the
// scheduler, the bundled plug-ins and the node control topic.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/peers/peer.hpp"
#include "config/inventory_config.hpp"

namespace zorvik_agent::outbox {
class Outbox;
}
namespace zorvik_agent::store {
class Database;
}
namespace zorvik_agent::trust {
class TrustStore;
}
namespace zorvik_agent::inventory {
class InventoryService;
}
namespace zorvik_agent::node {
class NodeDispatcher;
class NodeReportService;
class NodeHealthService;
}  // namespace zorvik_agent::node
namespace zorvik_agent::node::scheduler {
class NodeScheduler;
}
namespace zorvik {
class OwnedWorker;
}

namespace zorvik_agent::agent {

class NodeHostPeer final : public Peer {
 public:
  struct Services {
    std::shared_ptr<store::Database> database;
    std::shared_ptr<outbox::Outbox> outbox;
    std::shared_ptr<trust::TrustStore> trust;
  };
  NodeHostPeer(Services services, std::filesystem::path root, std::string device_id,
               zorvik_core::InventoryConfig inventory_config);
  ~NodeHostPeer() override;

  std::string_view name() const override { return "node host"; }

  // data/execlogs.db, made when missing.
  zorvik::Status open_log();
  // The catalogue and its report service; the children an earlier run left
  // behind; the dispatcher (none when it cannot be made).
  void build(zorvik_core::ModuleContext& ctx, std::shared_ptr<inventory::InventoryService> inventory);
  // The catalogue's boot report and the periodic node health.
  void start_reports(zorvik_core::ModuleContext& ctx);
  // Schedules, bundled plug-ins and the node control topic; without a
  // dispatcher nothing runs (running() stays false).
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  // Invocations still waiting or running end now; the scheduler, the boot
  // report, node health and the bundled plug-ins' worker are joined.
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  void on_connect() const;

  bool running() const { return running_; }
  const std::shared_ptr<node::NodeDispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<node::NodeReportService>& report() const { return report_; }
  const std::string& result_topic() const { return result_topic_; }

 private:
  Services services_;
  std::filesystem::path root_;
  std::string device_id_;
  zorvik_core::InventoryConfig inventory_config_;
  std::shared_ptr<node::NodeReportService> report_;
  std::shared_ptr<node::NodeDispatcher> dispatcher_;
  std::shared_ptr<node::NodeHealthService> health_;
  std::shared_ptr<node::scheduler::NodeScheduler> scheduler_;
  std::unique_ptr<zorvik::OwnedWorker> bundled_worker_;
  std::string result_topic_;
  bool running_ = false;
};

}  // namespace zorvik_agent::agent
