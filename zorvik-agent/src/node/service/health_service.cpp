#include "node/service/health_service.hpp"

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "inventory/jitter.hpp"
#include "node/child_runner.hpp"
#include "node/health_child.hpp"
#include "node/registry/registry.hpp"
#include "outbox/outbox.hpp"
#include "platform/self_process.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
namespace code = node_abi::return_code;
using node_abi::Health;
using node_abi::HealthStatus;

constexpr const char* kTarget = "zorvik_agent::node::health";

Health unavailable(std::int32_t code, const std::string& message) {
  return {HealthStatus::unavailable, "[dispatch " + std::to_string(code) + "] health check failed: " + message};
}

}  // namespace

std::chrono::nanoseconds health_poll_wait(std::string_view device_id, std::chrono::nanoseconds period) {
  // A tenth of the period, in whole seconds and at least 1, is the spread.
  return inventory::jitter_duration(device_id, period, 0.1);
}

zorvik::Result<std::shared_ptr<NodeHealthService>> NodeHealthService::create(std::shared_ptr<outbox::Outbox> store,
                                                                             fs::path base, std::string device_id,
                                                                             std::string topic) {
  auto executable = ZV_TRY_CTX(zorvik_core::platform::current_executable(), "resolve current_exe for health");
  return std::make_shared<NodeHealthService>(std::move(executable), kChildLimit, std::move(store), std::move(base),
                                             std::move(device_id), std::move(topic));
}

std::shared_ptr<NodeHealthService> NodeHealthService::with_executable(fs::path executable,
                                                                      std::chrono::nanoseconds child_limit,
                                                                      std::shared_ptr<outbox::Outbox> store,
                                                                      fs::path base, std::string device_id,
                                                                      std::string topic) {
  return std::make_shared<NodeHealthService>(std::move(executable), child_limit, std::move(store), std::move(base),
                                             std::move(device_id), std::move(topic));
}

NodeHealthService::NodeHealthService(fs::path executable, std::chrono::nanoseconds child_limit,
                                     std::shared_ptr<outbox::Outbox> store, fs::path base, std::string device_id,
                                     std::string topic)
    : executable_(std::move(executable)),
      child_limit_(child_limit),
      store_(std::move(store)),
      base_(std::move(base)),
      device_id_(std::move(device_id)),
      topic_(std::move(topic)) {}

void NodeHealthService::start_periodic(const std::shared_ptr<NodeHealthService>& service,
                                       std::chrono::nanoseconds period) {
  const auto wait = health_poll_wait(service->device_id_, period);
  try {
    // The thread keeps the service only for a pass.
    std::weak_ptr<NodeHealthService> weak = service;
    (void)service->periodic_.start(
        [weak, wait](zorvik::StopChannel& stop) {
          while (!stop.receive_for(wait)) {
            auto live = weak.lock();
            if (!live) return;
            // A pass that cannot read the registry is simply tried again next time.
            (void)live->poll_once();
          }
        },
        "zorvik-node-hlt");
  } catch (const std::system_error& e) {
    zorvik::log::warn(kTarget, "node health thread could not be started; node health is not polled",
                      {{"error", e.what()}});
  }
}

void NodeHealthService::stop() {
  periodic_.stop_and_join();
}

zorvik::Status NodeHealthService::poll_once() {
  auto registry = ZV_TRY(zorvik_agent::node::registry::Registry::open(base_ / "data" / "registry.db"));
  const auto rows = ZV_TRY(registry.list_enabled());
  for (const auto& row : rows) {
    if (row.source == zorvik_agent::node::registry::native::kBuiltinSource) continue;
    const Health health = check(row.domain);
    if (node_abi::health_status_text(health.status) == row.health) continue;
    const std::string checked_at = node_abi::now_rfc3339();
    // A failed write leaves the old status stored, so the next pass reports again.
    (void)registry.set_health(row.domain, health.status, checked_at);
    report_change(row.domain, health, checked_at);
  }
  return {};
}

Health NodeHealthService::check(const std::string& domain) const {
  ChildRun run = run_with_timeout({executable_.string(), "__node-health", "--domain", domain}, "", child_limit_);
  if (const auto* gave_up = std::get_if<ReadyOutcome>(&run)) return unavailable(gave_up->code, gave_up->message);
  const auto& finished = std::get<FinishedRun>(run);
  if (!finished.success())
    return unavailable(code::kHostFailure,
                       "health child exited " + finished.status_text() + ": " + child_text(finished.stderr_bytes));
  auto outcome = read_health_outcome(child_text(finished.stdout_bytes));
  if (!outcome) return unavailable(code::kHostFailure, "parse health outcome: " + outcome.error().render());
  if (const auto* err = std::get_if<ChildOutcome>(&*outcome)) return unavailable(err->return_code, err->return_message);
  return std::get<Health>(std::move(*outcome));
}

void NodeHealthService::report_change(const std::string& domain, const Health& health, const std::string& at) {
  node_abi::HealthReport report;
  report.domain = domain;
  report.status = health.status;
  report.detail = health.detail;
  report.ts = at;
  // A failed insert is not retried: the registry already holds the new status.
  (void)store_->outbox_insert(topic_, node_abi::to_json(report), store_->tenant_stamp(device_id_), std::nullopt, false);
}

}  // namespace zorvik_agent::node
