#include "agent/peers/node_host_peer.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/workers.hpp"
#include "inventory/service.hpp"
#include "node/builtins.hpp"
#include "node/bundled/bundled_nodes.hpp"
#include "node/child_runner.hpp"
#include "node/control/control_service.hpp"
#include "node/control/subscription.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/dispatcher.hpp"
#include "node/service/health_service.hpp"
#include "node/service/report_service.hpp"
#include "node/service/schedule_config.hpp"
#include "node_abi/log.hpp"
#include "outbox/outbox.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "store/database.hpp"
#include "transport/transport.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::agent {

using zorvik::Status;
namespace bundled_nodes = node::bundled;

namespace {

// The start steps log under the "ota" module's name, as they always have.
constexpr std::string_view kTarget = "ota";
constexpr std::chrono::seconds kNodeHealthPeriod{600};
constexpr unsigned kDispatcherSlots = 4;

void stderr_line(const std::string& line) {
  std::string out = fmt::format("{}\n", line);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

NodeHostPeer::NodeHostPeer(Services services, std::filesystem::path root, std::string device_id,
                           zorvik_core::InventoryConfig inventory_config)
    : services_(std::move(services)),
      root_(std::move(root)),
      device_id_(std::move(device_id)),
      inventory_config_(std::move(inventory_config)) {}

NodeHostPeer::~NodeHostPeer() = default;

Status NodeHostPeer::open_log() {
  if (auto made = node_abi::log::ensure_execlogs_db(root_ / "data" / "execlogs.db"); !made)
    return zorvik::fail(made.error().render());
  return {};
}

void NodeHostPeer::build(zorvik_core::ModuleContext& ctx, std::shared_ptr<inventory::InventoryService> inventory) {
  if (auto registered = node::register_builtin_nodes(root_); !registered)
    stderr_line(fmt::format("WARN: failed to register built-in node capabilities: {}", registered.error().render()));
  report_ = std::make_shared<node::NodeReportService>(root_, device_id_, ctx.topic({"node", "report", "registry"}),
                                                      services_.outbox);

  // Node children that an earlier run left behind (it crashed or was killed)
  // run without a limit and without anyone to answer: they go first.
  if (auto reaped = node::reap_orphaned_children(root_))
    zorvik::log::warn(kTarget, "killed node children left by an earlier run", {{"count", std::to_string(reaped)}});
  if (auto made = node::NodeDispatcher::create(kDispatcherSlots, std::move(inventory))) dispatcher_ = *made;
  result_topic_ = ctx.topic({"node", "report", "result"});
}

void NodeHostPeer::start_reports(zorvik_core::ModuleContext& ctx) {
  node::NodeReportService::start_boot_push(report_);
  if (auto health = node::NodeHealthService::create(services_.outbox, root_, device_id_,
                                                    ctx.topic({"node", "report", "health"}))) {
    health_ = *health;
    node::NodeHealthService::start_periodic(health_, kNodeHealthPeriod);
  }
}

Status NodeHostPeer::start(zorvik_core::ModuleContext& ctx) {
  if (!dispatcher_) return {};
  const zorvik_core::security::SecurityPolicy& policy = ctx.security();
  auto opened = node::scheduler::NodeScheduler::open(root_ / "nodes" / "schedule.db", dispatcher_);
  if (!opened) return {};
  std::shared_ptr<node::scheduler::NodeScheduler> scheduler = *opened;
  node::defer_builtin_boot_collects(*scheduler);
  node::scheduler::NodeScheduler::start(scheduler);
  scheduler_ = scheduler;
  dispatcher_->set_unregister_deps(node::UnregisterDeps{root_, scheduler, report_});
  std::weak_ptr<node::NodeDispatcher> weak = dispatcher_;
  bundled_worker_ = bundled_nodes::spawn(
      std::make_shared<bundled_nodes::BundledNodeStore>(services_.database, services_.trust), root_, [weak] {
        if (auto live = weak.lock()) live->republish_registry();
      });
  auto control = std::make_shared<node::control::NodeControlService>(
      node::control::NodeControlService(dispatcher_, scheduler,
                                        std::make_shared<node::control::NodeInvokeStore>(services_.outbox), root_,
                                        device_id_, result_topic_)
          .with_direct_publish(ctx.transport())
          .with_result_limit(static_cast<std::size_t>(policy.max_payload_bytes)));
  ZV_TRY(node::control::subscribe_node_control(ctx.config(), policy, ctx.topic({"node", "control"}), control));
  node::apply_builtin_schedule_config(*scheduler, inventory_config_, device_id_);
  running_ = true;
  return {};
}

Status NodeHostPeer::stop(zorvik_core::ModuleContext&) {
  if (bundled_worker_) bundled_worker_->stop_and_join();
  // A scheduler pass waits for its invocations: they end first.
  if (dispatcher_) {
    dispatcher_->stop();
    dispatcher_->clear_unregister_deps();
  }
  if (scheduler_) scheduler_->stop();
  if (health_) health_->stop();
  if (report_) report_->stop();
  return {};
}

void NodeHostPeer::on_connect() const {
  if (report_) (void)report_->publish();
}

}  // namespace zorvik_agent::agent
