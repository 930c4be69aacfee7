#include "agent/composition.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/service_runtime.hpp"
#include "agent_version.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/profile.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/control_subscription.hpp"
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
#include "ota/control/subscriptions.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/download/download.hpp"
#include "ota/download/fetch.hpp"
#include "ota/engine/engine.hpp"
#include "ota/engine/prestager.hpp"
#include "ota/executor/retention.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/self_update/agent_bootstrap.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/state/state_store.hpp"
#include "ota/windows/window_set_handler.hpp"
#include "platform/agent_slots.hpp"
#include "platform/self_process.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"
#include "trust/bundle/bundle.hpp"
#include "trust/key_topics/trust_rotation.hpp"

namespace zorvik_agent::agent {

namespace fs = std::filesystem;
using zorvik::Result;
using zorvik::Status;

namespace bootstrap = ota::bootstrap;
namespace bundled_nodes = node_bundled;
namespace config = ota::config;
namespace download = ota::download;
namespace engine = ota::engine;
namespace prestage = ota::prestage;
namespace process = ota::process;
namespace provides = ota::provides;
namespace self_update = ota::self_update;
namespace store = ota::store;
namespace trust_rotation = trust::key_topics;
namespace windows = ota::windows;
using ota::confirm_settle_time;
using ota::InventoryServiceInputs;
using ota::subscribe_cancel_control;
using ota::subscribe_plan_control;
using ota::subscribe_release_control;
using ota::subscribe_url_control;

namespace {

// The start steps log under the module's name.
constexpr std::string_view kTarget = "ota";
constexpr std::chrono::seconds kNodeHealthPeriod{600};
constexpr std::chrono::seconds kDefaultPushInterval{7200};
constexpr unsigned kDispatcherSlots = 4;

void stderr_line(const std::string& line) {
  std::string out = fmt::format("{}\n", line);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// The agent's folder: the parent of the running program, or `root` when
// either cannot be told.
fs::path executable_dir(const fs::path& root) {
  auto exe = zorvik_core::platform::current_executable();
  if (!exe || !exe->has_parent_path()) return root;
  return exe->parent_path();
}

// A path from the profile, taken relative to the configuration folder.
fs::path under_config(const zorvik_core::ModuleContext& ctx, std::string_view path) {
  fs::path p{std::string(path)};
  return p.is_absolute() ? p : ctx.config().config_dir / p;
}

}  // namespace

Peers::Peers(PeerSettings settings) : settings_(std::move(settings)) {}

Peers::~Peers() = default;

Status Peers::start(zorvik_core::ModuleContext& ctx) {
  const zorvik_core::RuntimeConfig& rc = ctx.config();
  const fs::path root = rc.data_dir;
  const std::string& device_id = rc.device_id;
  const std::string version = kAgentVersion;
  const zorvik_core::security::SecurityPolicy& policy = ctx.security();
  const std::shared_ptr<zorvik_core::transport::Transport>& transport = ctx.transport();
  auto platform = ctx.platform();

  // 1–4: the store, the node log database, the service name, the launcher's count.
  std::shared_ptr<store::OtaStateStore> state = ZV_TRY(store::OtaStateStore::open(root / "data" / "state.db"));
  auto inventory_store = std::make_shared<inventory::store::InventoryStore>(state->outbox());
  if (auto made = node_abi::log::ensure_execlogs_db(root / "data" / "execlogs.db"); !made)
    return zorvik::fail(made.error().render());
  const std::string service_name = effective_service_name(ZV_TRY(decode_service_runtime_config(ctx.profile())));
  const bool boot_counted = zorvik_core::agent_slots::boot_already_counted_from_env();

  // 5–6: the self-update trial this process may be part of.
  auto make_bootstrap = [&] {
    auto b = std::make_shared<bootstrap::AgentBootstrap>();
    b->root_dir = root;
    b->service_name = service_name;
    b->device_id = device_id;
    b->agent_version = version;
    b->report_topic = settings_.ota_topics.success;
    b->store = state;
    b->platform = platform;
    return b;
  };
  ZV_TRY(make_bootstrap()->reconcile_on_startup(boot_counted));
  if (auto closed = bootstrap::fail_orphaned_self_update_session(*state, settings_.ota_topics.success, device_id);
      !closed)
    zorvik::log::warn(kTarget, "failed to close orphaned self-update session", {{"error", closed.error().render()}});

  // 7–11: code-signing trust and the device's platform and organisation ids.
  std::optional<fs::path> cert_dir = rc.connection.cert_dir_under(rc.config_dir);
  if (!cert_dir)
    return zorvik::fail(
        "no cert directory configured (set connection.cert_dir or connection.mqtt.tls.client_cert_path)");
  ZV_TRY(trust_rotation::seed_trust_from_metadata(*state->trust(), *cert_dir / "metadata.json"));
  ZV_TRY(trust::codesign::bundle::recompute_effective(*state->trust()));
  std::optional<fs::path> client_cert;
  if (std::string_view p = zorvik::trim(rc.connection.mqtt.tls.client_cert_path); !p.empty())
    client_cert = under_config(ctx, p);
  const std::string platform_id = ZV_TRY(trust_rotation::platform_device_id_from_cert(*cert_dir, client_cert));
  trust::signing::TrustSet trust = ZV_TRY(state->trust()->load_trust_set());
  if (!trust.org_id || zorvik::trim(*trust.org_id).empty()) {
    auto org = trust_rotation::org_id_from_cert(*cert_dir, client_cert);
    if (!org)
      stderr_line(fmt::format("WARN could not resolve org_id for trust store: {}", org.error().render()));
    else
      ZV_TRY(state->trust()->set_trust_org_id(*org));
  }

  // 12–14: the device-addressed trust, window and retention topics.
  auto rotation = std::make_shared<trust_rotation::OtaTrustRotationHandler>(
      platform_id, state->trust(), state->outbox(), transport, policy.max_payload_bytes);
  ZV_TRY(rotation->start());
  auto windows = std::make_shared<windows::WindowSetHandler>(platform_id, policy, state, transport);
  ZV_TRY(windows->start());
  auto retention = std::make_shared<provides::RetentionSetHandler>(platform_id, policy, state, transport);
  ZV_TRY(retention->start());

  // 15: the inventory service, when this build has one.
  std::shared_ptr<inventory::InventoryService> inventory;
  if (settings_.inventory_factory) {
    // Retention first, so superseded deployment rows are marked before the digest.
    auto retention_first = [state, inventory_store](const inventory::store::TenantStamp& tenant) {
      (void)provides::run_gc(*state);
      (void)provides::sync_superseded_inventory_rows(*state, *inventory_store, tenant);
    };
    inventory = settings_.inventory_factory(
        InventoryServiceInputs{inventory_store, settings_.inventory_topics, device_id, version, executable_dir(root),
                               policy.max_payload_bytes, settings_.inventory_config, std::move(retention_first),
                               [state]() -> Result<std::vector<std::pair<std::string, std::int32_t>>> {
                                 std::vector<std::pair<std::string, std::int32_t>> modules;
                                 for (auto& m : ZV_TRY(state->list_module_cache_entries()))
                                   modules.emplace_back(std::move(m.name), m.version);
                                 return modules;
                               }});
  }

  // 16–17: the node catalogue.
  if (auto registered = node::register_builtin_nodes(root); !registered)
    stderr_line(fmt::format("WARN: failed to register built-in node capabilities: {}", registered.error().render()));
  auto node_report = std::make_shared<node::NodeReportService>(
      root, device_id, ctx.topic({"node", "report", "registry"}), state->outbox());

  // Node invocations: the engine's sessions call them, so the dispatcher is
  // built before the engine; what it drives starts further on.
  // Node children that an earlier run left behind (it crashed or was killed)
  // run without a limit and without anyone to answer: they go first.
  if (auto reaped = node::reap_orphaned_children(root))
    zorvik::log::warn(kTarget, "killed node children left by an earlier run", {{"count", std::to_string(reaped)}});
  std::shared_ptr<node::NodeDispatcher> dispatcher;
  if (auto made = node::NodeDispatcher::create(kDispatcherSlots, inventory)) dispatcher = *made;
  const std::string node_result_topic = ctx.topic({"node", "report", "result"});

  // 18–19: the engine, complete with every service it uses; it starts nothing.
  // The HTTP library is loaded by the first download, not at start.
  std::shared_ptr<download::DataDownloader> downloader = download::HttpsDownloader::create_on_first_use();
  // Whole downloads a crash cut short were never verified.
  if (auto swept = download::sweep_partial_downloads(root / "ota"))
    zorvik::log::info(kTarget, "removed unverified downloads left by an earlier run",
                      {{"count", std::to_string(swept)}});
  engine::EngineDeps deps;
  deps.config = settings_.ota_config;
  deps.storage = ctx.storage();
  deps.transport = transport;
  deps.events = ctx.events();
  deps.root = root;
  deps.temp_dir = rc.tmp_dir;
  deps.topics = settings_.ota_topics;
  deps.downloader = downloader;
  deps.process_runner = std::make_shared<process::CommandProcessRunner>();
  deps.store = state;
  deps.inventory_store = inventory_store;
  deps.device_id = device_id;
  deps.agent_version = version;
  if (!ctx.profile().is_managed()) deps.profile_path = rc.profile_path;
  deps.platform = platform;
  deps.diagnostics_payload_limit = policy.max_payload_bytes;
  deps.agent_updater = std::make_shared<self_update::VantrelAgentUpdater>(
      root, service_name, device_id, state, platform,
      static_cast<std::uint64_t>(config::kDefaultCommitTimeout.count()));
  deps.inventory = inventory;
  deps.node_report = node_report;
  deps.node_dispatcher = dispatcher;
  deps.node_result_topic = node_result_topic;
  deps.window_handler = windows;
  std::shared_ptr<engine::OtaEngine> engine = engine::OtaEngine::create(std::move(deps));

  // 20: the control topics.
  ZV_TRY(subscribe_plan_control(rc, policy, settings_.ota_topics.plan, engine));
  ZV_TRY(subscribe_url_control(rc, policy, settings_.ota_topics.url, engine));
  if (inventory) {
    ZV_TRY(inventory::subscribe_inventory_control(rc, policy, settings_.inventory_topics.control_topic, inventory));
    inventory_control_subscribed_ = true;
  }
  ZV_TRY(subscribe_cancel_control(ctx, engine));
  ZV_TRY(subscribe_release_control(ctx, engine));

  // 21: the connect hook, which confirms a trial only once the gate is open.
  std::shared_ptr<const bootstrap::AgentBootstrap> confirmer = make_bootstrap();
  const auto gate_created = std::chrono::steady_clock::now();
  auto gate = std::make_shared<bootstrap::StartGate>(confirm_settle_time(settings_.ota_config.commit_timeout));
  transport->on_connect(
      std::make_shared<const std::function<void()>>([engine, inventory, node_report, confirmer, gate] {
        engine->publish_enumerate();
        if (inventory) {
          inventory->publish_stored_digest_on_connect();
          inventory->reschedule_reports_for_connect();
        }
        (void)node_report->publish();
        if (auto confirmed = confirmer->confirm_after_reconnect(gate->settled()); !confirmed)
          zorvik::log::warn(kTarget, "self-update confirmation after connect failed",
                            {{"error", confirmed.error().render()}});
      }));

  // 22–23: start-up pushes and node health.
  if (inventory) {
    ZV_TRY(inventory->start_boot_full_push());
    ZV_TRY(inventory->start_status_inquiry_loop());
  }
  node::NodeReportService::start_boot_push(node_report);
  if (auto health =
          node::NodeHealthService::create(state->outbox(), root, device_id, ctx.topic({"node", "report", "health"})))
    node::NodeHealthService::start_periodic(*health, kNodeHealthPeriod);

  // 24–26: node invocations, schedules, bundled plug-ins and node control;
  // without them the inventory pushes on its own timer.
  bool node_host_running = false;
  if (dispatcher) {
    const std::shared_ptr<node::NodeDispatcher>& d = dispatcher;
    const std::string& result_topic = node_result_topic;
    if (auto opened = node_scheduler::NodeScheduler::open(root / "nodes" / "schedule.db", d)) {
      std::shared_ptr<node_scheduler::NodeScheduler> scheduler = *opened;
      node::defer_builtin_boot_collects(*scheduler);
      node_scheduler::NodeScheduler::start(scheduler);
      d->set_unregister_deps(node::UnregisterDeps{root, scheduler, node_report});
      std::weak_ptr<node::NodeDispatcher> weak = d;
      bundled_nodes::spawn(std::make_shared<bundled_nodes::BundledNodeStore>(state->database(), state->trust()), root,
                           [weak] {
                             if (auto live = weak.lock()) live->republish_registry();
                           });
      auto control = std::make_shared<node_control::NodeControlService>(
          node_control::NodeControlService(d, scheduler,
                                           std::make_shared<node_control::NodeInvokeStore>(state->outbox()), root,
                                           device_id, result_topic)
              .with_direct_publish(transport)
              .with_result_limit(static_cast<std::size_t>(policy.max_payload_bytes)));
      ZV_TRY(node_control::subscribe_node_control(rc, policy, ctx.topic({"node", "control"}), control));
      node::apply_builtin_schedule_config(*scheduler, settings_.inventory_config, device_id);
      node_host_running = true;
    }
  }
  if (!node_host_running && inventory) {
    const auto interval = settings_.inventory_config.push_interval.value_or(kDefaultPushInterval);
    ZV_TRY(inventory->start_periodic_full_push_loop(
        interval, settings_.inventory_config.jitter_pct.value_or(zorvik_core::InventoryConfig::kDefaultJitter)));
  }

  // 27: settle what an earlier process left half done, then the workers:
  // the picker first runs once recovery is done, whatever woke it before.
  if (auto recovered = engine->recover_from_interrupted_update(); !recovered)
    zorvik::log::warn(kTarget, "interrupted update recovery failed", {{"error", recovered.error().render()}});
  if (auto recovered = engine->recover_interrupted_plan_steps(); !recovered)
    zorvik::log::warn(kTarget, "interrupted plan step recovery failed", {{"error", recovered.error().render()}});
  if (auto diagnostics = engine->diagnostics()) diagnostics->kick_upload_worker();
  engine->start();
  engine->publish_enumerate();

  // 28: from here on a trial may be confirmed.
  gate->start(gate_created);
  confirm_watch_ = bootstrap::AgentBootstrap::spawn_confirm_watch(confirmer, gate);

  // 29: artefacts of queued sessions are fetched ahead of their run.
  std::unique_ptr<prestage::Prestager> prestager = prestage::Prestager::start(
      state, downloader, engine->grants(), root, device_id, settings_.ota_config.allow_insecure_http);

  // 30.
  engine_ = std::move(engine);
  dispatcher_ = std::move(dispatcher);
  prestager_ = std::move(prestager);
  trust_rotation_ = std::move(rotation);
  window_handler_ = std::move(windows);
  inventory_ = std::move(inventory);
  return {};
}

Status Peers::stop(zorvik_core::ModuleContext& ctx) {
  if (window_handler_) ZV_TRY(window_handler_->stop());
  if (trust_rotation_) ZV_TRY(trust_rotation_->stop());
  if (auto prestager = std::exchange(prestager_, nullptr)) prestager->stop();
  if (engine_) engine_->stop();
  // Node invocations still waiting or running end now rather than run on
  // into the exit.
  if (dispatcher_) dispatcher_->stop();
  const auto& transport = ctx.transport();
  ZV_TRY(transport->unsubscribe(settings_.ota_topics.plan));
  ZV_TRY(transport->unsubscribe(settings_.ota_topics.url));
  if (inventory_control_subscribed_) ZV_TRY(transport->unsubscribe(settings_.inventory_topics.control_topic));
  return {};
}

}  // namespace zorvik_agent::agent
