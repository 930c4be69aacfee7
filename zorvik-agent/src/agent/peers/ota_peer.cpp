#include "agent/peers/ota_peer.hpp"

#include <utility>

#include "agent/ota_module.hpp"
#include "agent/peers/inventory_peer.hpp"
#include "agent/peers/node_host_peer.hpp"
#include "agent/service_runtime.hpp"
#include "agent_version.hpp"
#include "common/log.hpp"
#include "config/profile.hpp"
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
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::agent {

using zorvik::Status;

namespace bootstrap = ota::self_update::bootstrap;
namespace config = ota::config;
namespace download = ota::download;
namespace engine = ota::engine;
namespace prestage = ota::engine::prestage;
namespace process = ota::process;
namespace provides = ota::executor::provides;
namespace self_update = ota::self_update;
namespace store = ota::state;
namespace windows = ota::windows;

namespace {

constexpr std::string_view kTarget = "ota";

}  // namespace

OtaPeer::OtaPeer(config::OtaConfig config, engine::OtaTopics topics)
    : config_(std::move(config)), topics_(std::move(topics)) {}

OtaPeer::~OtaPeer() = default;

std::shared_ptr<bootstrap::AgentBootstrap> OtaPeer::make_bootstrap(zorvik_core::ModuleContext& ctx) const {
  auto b = std::make_shared<bootstrap::AgentBootstrap>();
  b->root_dir = ctx.config().data_dir;
  b->service_name = service_name_;
  b->device_id = ctx.config().device_id;
  b->agent_version = kAgentVersion;
  b->report_topic = topics_.success;
  b->store = state_;
  b->platform = ctx.platform();
  return b;
}

Status OtaPeer::open(zorvik_core::ModuleContext& ctx, std::shared_ptr<outbox::Outbox> outbox,
                     std::shared_ptr<trust::TrustStore> trust) {
  state_ = std::make_shared<store::OtaStateStore>(std::move(outbox), std::move(trust));
  service_name_ = effective_service_name(ZV_TRY(decode_service_runtime_config(ctx.profile())));
  const bool boot_counted = zorvik_core::platform::agent_slots::boot_already_counted_from_env();
  ZV_TRY(make_bootstrap(ctx)->reconcile_on_startup(boot_counted));
  if (auto closed =
          bootstrap::fail_orphaned_self_update_session(*state_, topics_.success, ctx.config().device_id);
      !closed)
    zorvik::log::warn(kTarget, "failed to close orphaned self-update session", {{"error", closed.error().render()}});
  return {};
}

Status OtaPeer::start_handlers(zorvik_core::ModuleContext& ctx, const std::string& platform_id) {
  const zorvik_core::security::SecurityPolicy& policy = ctx.security();
  auto windows = std::make_shared<windows::WindowSetHandler>(platform_id, policy, state_, ctx.transport());
  ZV_TRY(windows->start());
  window_handler_ = std::move(windows);
  auto retention = std::make_shared<provides::RetentionSetHandler>(platform_id, policy, state_, ctx.transport());
  ZV_TRY(retention->start());
  return {};
}

void OtaPeer::build_engine(zorvik_core::ModuleContext& ctx, const InventoryPeer& inventory,
                           const NodeHostPeer& node_host) {
  const zorvik_core::RuntimeConfig& rc = ctx.config();
  const std::filesystem::path root = rc.data_dir;
  // The HTTP library is loaded by the first download, not at start.
  downloader_ = download::HttpsDownloader::create_on_first_use();
  // Whole downloads a crash cut short were never verified.
  if (auto swept = download::sweep_partial_downloads(root / "ota"))
    zorvik::log::info(kTarget, "removed unverified downloads left by an earlier run",
                      {{"count", std::to_string(swept)}});
  engine::EngineDeps deps;
  deps.config = config_;
  deps.storage = ctx.storage();
  deps.transport = ctx.transport();
  deps.events = ctx.events();
  deps.root = root;
  deps.temp_dir = rc.tmp_dir;
  deps.topics = topics_;
  deps.downloader = downloader_;
  deps.process_runner = std::make_shared<process::CommandProcessRunner>();
  deps.store = state_;
  deps.inventory_store = inventory.store();
  deps.device_id = rc.device_id;
  deps.agent_version = kAgentVersion;
  if (!ctx.profile().is_managed()) deps.profile_path = rc.profile_path;
  deps.platform = ctx.platform();
  deps.diagnostics_payload_limit = ctx.security().max_payload_bytes;
  deps.agent_updater = std::make_shared<self_update::VantrelAgentUpdater>(
      root, service_name_, rc.device_id, state_, ctx.platform(),
      static_cast<std::uint64_t>(config::kDefaultCommitTimeout.count()));
  deps.inventory = inventory.service();
  deps.node_report = node_host.report();
  deps.node_dispatcher = node_host.dispatcher();
  deps.node_result_topic = node_host.result_topic();
  deps.window_handler = window_handler_;
  engine_ = engine::OtaEngine::create(std::move(deps));
}

Status OtaPeer::subscribe(zorvik_core::ModuleContext& ctx) {
  const zorvik_core::RuntimeConfig& rc = ctx.config();
  const zorvik_core::security::SecurityPolicy& policy = ctx.security();
  subscribed_ = true;
  ZV_TRY(ota::subscribe_plan_control(rc, policy, topics_.plan, engine_));
  ZV_TRY(ota::subscribe_url_control(rc, policy, topics_.url, engine_));
  ZV_TRY(ota::subscribe_cancel_control(ctx, engine_));
  ZV_TRY(ota::subscribe_release_control(ctx, engine_));
  // The connect work confirms a trial only once this gate is open.
  confirmer_ = make_bootstrap(ctx);
  gate_created_ = std::chrono::steady_clock::now();
  gate_ = std::make_shared<bootstrap::StartGate>(ota::confirm_settle_time(config_.commit_timeout));
  return {};
}

std::vector<outbox::Drainer::TurnWork> OtaPeer::outbox_turn_work() const {
  if (!engine_) return {};
  return engine_->outbox_turn_work();
}

void OtaPeer::publish_enumerate_on_connect() const {
  if (engine_) engine_->publish_enumerate();
}

void OtaPeer::confirm_on_connect() const {
  if (!confirmer_ || !gate_) return;
  if (auto confirmed = confirmer_->confirm_after_reconnect(gate_->settled()); !confirmed)
    zorvik::log::warn(kTarget, "self-update confirmation after connect failed",
                      {{"error", confirmed.error().render()}});
}

Status OtaPeer::start(zorvik_core::ModuleContext& ctx) {
  // The picker first runs once recovery is done, whatever woke it before.
  if (auto recovered = engine_->recover_from_interrupted_update(); !recovered)
    zorvik::log::warn(kTarget, "interrupted update recovery failed", {{"error", recovered.error().render()}});
  if (auto recovered = engine_->recover_interrupted_plan_steps(); !recovered)
    zorvik::log::warn(kTarget, "interrupted plan step recovery failed", {{"error", recovered.error().render()}});
  if (auto diagnostics = engine_->diagnostics()) diagnostics->kick_upload_worker();
  engine_->start();
  engine_->publish_enumerate();

  // From here on a trial may be confirmed.
  gate_->start(gate_created_);
  confirm_watch_ = bootstrap::AgentBootstrap::spawn_confirm_watch(confirmer_, gate_);

  // Artefacts of queued sessions are fetched ahead of their run.
  prestager_ = prestage::Prestager::start(state_, downloader_, engine_->grants(), ctx.config().data_dir,
                                          ctx.config().device_id, config_.allow_insecure_http);
  return {};
}

Status OtaPeer::stop(zorvik_core::ModuleContext& ctx) {
  if (window_handler_) ZV_TRY(window_handler_->stop());
  if (auto prestager = std::exchange(prestager_, nullptr)) prestager->stop();
  if (engine_) engine_->stop();
  if (confirm_watch_.joinable()) {
    confirm_watch_.request_stop();
    confirm_watch_.join();
  }
  if (!subscribed_) return {};
  const auto& transport = ctx.transport();
  ZV_TRY(transport->unsubscribe(topics_.plan));
  ZV_TRY(transport->unsubscribe(topics_.url));
  return {};
}

Status OtaPeer::health() const {
  if (!engine_) return zorvik::fail("OTA engine did not remain initialized");
  return engine_->managed_health();
}

}  // namespace zorvik_agent::agent
