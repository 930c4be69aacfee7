#include "node/service/report_service.hpp"

#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "inventory/jitter.hpp"
#include "node/builtins.hpp"
#include "node/registry/registry.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/unregister_capability.hpp"
#include "outbox/outbox.hpp"

namespace zorvik_agent::node {
namespace {

constexpr const char* kTarget = "zorvik_agent::node::report";

// Drops every operation named "unregister" from an `ops` array: a domain
// built into the agent can never be removed, whatever its stored
// capabilities say.
void strip_unregister(zorvik::Json& capabilities) {
  if (!capabilities.is_object()) return;
  auto ops = capabilities.find("ops");
  if (ops == capabilities.end() || !ops->is_array()) return;
  zorvik::Json kept = zorvik::Json::array();
  for (auto& op : *ops) {
    bool named = op.is_object() && op.contains("name") && op["name"].is_string() &&
                 op["name"].get_ref<const std::string&>() == kUnregisterOp;
    if (!named) kept.push_back(std::move(op));
  }
  *ops = std::move(kept);
}

zorvik::Json reported_capabilities(const zorvik_agent::node::registry::NodeRecord& row) {
  auto parsed = zorvik::parse_json_strict(row.capabilities_json);
  zorvik::Json caps = parsed ? std::move(*parsed) : zorvik::Json(nullptr);
  if (zorvik_agent::node::registry::native::is_reserved(row.domain))
    strip_unregister(caps);
  else
    inject_unregister_capability(caps);
  return caps;
}

node_abi::NodeScheduleEntry schedule_entry(const node::scheduler::ScheduleEntry& row) {
  return node_abi::NodeScheduleEntry{row.id, row.domain, row.op, row.interval_secs, row.next_run_at, row.enabled};
}

std::string domain_list(const std::vector<node_abi::NodeRegistryEntry>& nodes) {
  zorvik::Json domains = zorvik::Json::array();
  for (const auto& n : nodes) domains.push_back(n.domain);
  return domains.dump();
}

}  // namespace

NodeReportService::NodeReportService(std::filesystem::path base, std::string device_id, std::string topic,
                                     std::shared_ptr<outbox::Outbox> store)
    : base_(std::move(base)), device_id_(std::move(device_id)), topic_(std::move(topic)), store_(std::move(store)) {}

zorvik::Result<node_abi::NodeRegistryReport> NodeReportService::build_report() {
  ZV_TRY(register_builtin_nodes(base_));
  auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(base_ / "data" / "registry.db"));

  // The schedule rows of each domain, still in next-run order.
  std::map<std::string, std::vector<node_abi::NodeScheduleEntry>, std::less<>> schedules;
  auto schedule = node::scheduler::list_schedule(base_ / "nodes" / "schedule.db");
  if (schedule) {
    for (const auto& row : *schedule) schedules[row.domain].push_back(schedule_entry(row));
  } else {
    zorvik::log::warn(kTarget, "node schedule unreadable; reporting registry without it",
                      {{"error", schedule.error().render()}});
  }

  auto rows = ZV_TRY(registry.list());

  node_abi::NodeRegistryReport report;
  report.protocol_version = node_abi::kProtocolVersion;
  report.nodes.reserve(rows.size());
  for (auto& row : rows) {
    node_abi::NodeRegistryEntry entry;
    entry.capabilities = reported_capabilities(row);
    if (auto found = schedules.find(row.domain); found != schedules.end()) {
      entry.schedule = std::move(found->second);
      schedules.erase(found);
    }
    entry.domain = std::move(row.domain);
    entry.version = std::move(row.version);
    entry.abi_version = row.abi_version;
    entry.health = std::move(row.health);
    entry.enabled = row.enabled;
    entry.source = std::move(row.source);
    report.nodes.push_back(std::move(entry));
  }
  report.ts = node_abi::now_rfc3339();
  return report;
}

zorvik::Status NodeReportService::publish() {
  auto report = ZV_TRY(build_report());
  if (report.nodes.empty()) {
    zorvik::log::warn(kTarget,
                      "node registry: refusing to publish an empty catalog — publishing it would wipe this device's "
                      "registry and capabilities on the platform");
    return zorvik::fail("empty node registry report");
  }
  zorvik::log::info(
      kTarget, "publishing node/report/registry",
      {{"topic", topic_}, {"nodes", std::to_string(report.nodes.size())}, {"domains", domain_list(report.nodes)}});
  const std::string payload = node_abi::to_json(report);
  ZV_TRY(store_->outbox_insert(topic_, payload, store_->tenant_stamp(device_id_), std::nullopt, false));
  return {};
}

void NodeReportService::start_boot_push(const std::shared_ptr<NodeReportService>& service) {
  const auto delay = inventory::boot_jitter(service->device_id_);
  try {
    // The thread keeps the service only for the publish.
    std::weak_ptr<NodeReportService> weak = service;
    (void)service->boot_push_.start(
        [weak, delay](zorvik::StopChannel& stop) {
          if (stop.receive_for(delay)) return;
          if (auto live = weak.lock()) (void)live->publish();
        },
        "zorvik-node-rpt");
  } catch (const std::system_error& e) {
    // Without the thread the first report waits for the next connection or
    // registry change.
    zorvik::log::warn(kTarget, "node registry boot report not scheduled", {{"error", e.what()}});
  }
}

void NodeReportService::stop() {
  boot_push_.stop_and_join();
}

}  // namespace zorvik_agent::node
