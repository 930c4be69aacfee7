#include "agent/root.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/peers/inventory_peer.hpp"
#include "agent/peers/module_peer.hpp"
#include "agent/peers/node_host_peer.hpp"
#include "agent/peers/ota_peer.hpp"
#include "agent_version.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ota/engine/engine.hpp"
#include "ota/executor/retention.hpp"
#include "ota/state/state_store.hpp"
#include "platform/self_process.hpp"
#include "rtc/join/join_service.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "store/database.hpp"
#include "transport/transport.hpp"
#include "trust/bundle/bundle.hpp"
#include "trust/key_topics/trust_rotation.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::agent {

namespace fs = std::filesystem;
using zorvik::Result;
using zorvik::Status;

namespace provides = ota::executor::provides;
namespace trust_rotation = trust::key_topics;

namespace {

// How long the drainer waits for the broker to confirm one report.
constexpr std::chrono::seconds kOutboxPublishTimeout{10};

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

// The device's platform id; the trust store seeded from the enrolment
// metadata and given the organisation id when it has none.
Result<std::string> open_trust(zorvik_core::ModuleContext& ctx, trust::TrustStore& store) {
  const zorvik_core::RuntimeConfig& rc = ctx.config();
  std::optional<fs::path> cert_dir = rc.connection.cert_dir_under(rc.config_dir);
  if (!cert_dir)
    return zorvik::fail(
        "no cert directory configured (set connection.cert_dir or connection.mqtt.tls.client_cert_path)");
  ZV_TRY(trust_rotation::seed_trust_from_metadata(store, *cert_dir / "metadata.json"));
  ZV_TRY(trust::bundle::recompute_effective(store));
  std::optional<fs::path> client_cert;
  if (std::string_view p = zorvik::trim(rc.connection.mqtt.tls.client_cert_path); !p.empty())
    client_cert = under_config(ctx, p);
  std::string platform_id = ZV_TRY(trust_rotation::platform_device_id_from_cert(*cert_dir, client_cert));
  trust::signing::TrustSet trust = ZV_TRY(store.load_trust_set());
  if (!trust.org_id || zorvik::trim(*trust.org_id).empty()) {
    auto org = trust_rotation::org_id_from_cert(*cert_dir, client_cert);
    if (!org)
      stderr_line(fmt::format("WARN could not resolve org_id for trust store: {}", org.error().render()));
    else
      ZV_TRY(store.set_trust_org_id(*org));
  }
  return platform_id;
}

}  // namespace

AgentRoot::AgentRoot(ota::InventoryServiceFactory inventory_factory)
    : inventory_factory_(std::move(inventory_factory)) {}

// The drainer (a member) is joined before the services it drains go.
AgentRoot::~AgentRoot() { drainer_.stop(); }

void AgentRoot::configure(RootSettings settings) { settings_ = std::move(settings); }

Status AgentRoot::start(zorvik_core::ModuleContext& ctx) {
  const zorvik_core::RuntimeConfig& rc = ctx.config();
  const fs::path root = rc.data_dir;
  const std::string& device_id = rc.device_id;
  const zorvik_core::security::SecurityPolicy& policy = ctx.security();
  const std::shared_ptr<zorvik_core::transport::Transport>& transport = ctx.transport();

  // 1: the shared services: state.db, the outbox over it, code-signing
  // trust. The drainer starts once every owner has registered its hooks.
  services_.database = ZV_TRY(store::Database::open(root / "data" / "state.db"));
  services_.outbox = std::make_shared<outbox::Outbox>(services_.database);
  services_.trust = std::make_shared<trust::TrustStore>(services_.database);

  // The peers, each over the services; none starts anything yet.
  ota_ = std::make_shared<OtaPeer>(settings_.ota_config, settings_.ota_topics);
  inventory_ = std::make_shared<InventoryPeer>(services_.outbox, settings_.inventory_topics, settings_.inventory_config);
  node_host_ = std::make_shared<NodeHostPeer>(
      NodeHostPeer::Services{services_.database, services_.outbox, services_.trust}, root, device_id,
      settings_.inventory_config);

  // 2: the node log database.
  ZV_TRY(node_host_->open_log());
  // 3–6: OTA's tables, the service name, the self-update trial this process
  // may be part of.
  ZV_TRY(ota_->open(ctx, services_.outbox, services_.trust));
  std::shared_ptr<ota::state::OtaStateStore> state = ota_->state();

  // 7–11: code-signing trust and the device's platform and organisation ids.
  const std::string platform_id = ZV_TRY(open_trust(ctx, *services_.trust));

  // 12–14: the device-addressed trust, window and retention topics.
  auto rotation = std::make_shared<trust_rotation::OtaTrustRotationHandler>(
      platform_id, services_.trust, services_.outbox, transport, policy.max_payload_bytes);
  ZV_TRY(rotation->start());
  trust_rotation_ = std::move(rotation);
  ZV_TRY(ota_->start_handlers(ctx, platform_id));

  // 15: the inventory service, when this build has one.
  auto inventory_store = inventory_->store();
  // Retention first, so superseded deployment rows are marked before the digest.
  auto retention_first = [state, inventory_store](const inventory::store::TenantStamp& tenant) {
    (void)provides::run_gc(*state);
    (void)provides::sync_superseded_inventory_rows(*state, *inventory_store, tenant);
  };
  inventory_->build(inventory_factory_,
                    ota::InventoryServiceInputs{inventory_store, settings_.inventory_topics, device_id, kAgentVersion,
                                                executable_dir(root), policy.max_payload_bytes,
                                                settings_.inventory_config, std::move(retention_first),
                                                [state]() -> Result<std::vector<std::pair<std::string, std::int32_t>>> {
                                                  std::vector<std::pair<std::string, std::int32_t>> modules;
                                                  for (auto& m : ZV_TRY(state->list_module_cache_entries()))
                                                    modules.emplace_back(std::move(m.name), m.version);
                                                  return modules;
                                                }});

  // 16–17: the node catalogue; node invocations: the engine's sessions call
  // them, so the dispatcher is built before the engine; what it drives
  // starts further on.
  node_host_->build(ctx, inventory_->service());

  // 18–19: the engine, complete with every service it uses; it starts nothing.
  ota_->build_engine(ctx, *inventory_, *node_host_);

  // 20: the control topics.
  ZV_TRY(ota_->subscribe(ctx));
  ZV_TRY(inventory_->subscribe(ctx));

  // 21: the connect hook, in one order for every peer.
  transport->on_connect(std::make_shared<const std::function<void()>>(
      [ota = ota_, inventory = inventory_, node_host = node_host_] {
        ota->publish_enumerate_on_connect();
        inventory->on_connect();
        node_host->on_connect();
        ota->confirm_on_connect();
      }));

  // 22–23: start-up pushes and node health.
  ZV_TRY(inventory_->start(ctx));
  node_host_->start_reports(ctx);

  // 24–26: node invocations, schedules, bundled plug-ins and node control;
  // without them the inventory pushes on its own timer.
  ZV_TRY(node_host_->start(ctx));
  if (!node_host_->running()) ZV_TRY(inventory_->start_periodic_push());

  // 27: every owner of outbox rows has registered its hooks: the drainer,
  // with OTA's turn work. Then OTA settles what an earlier process left half
  // done and starts its workers; 28: the trial's confirmation; 29: the
  // prestager.
  outbox::Drainer drainer(services_.outbox, transport, kOutboxPublishTimeout);
  for (auto& work : ota_->outbox_turn_work()) drainer.add_turn_work(std::move(work));
  drainer_.start(std::move(drainer), services_.outbox);
  ZV_TRY(ota_->start(ctx));
  // 30: the RTC join, subscribed since start-up, gets the inventory.
  if (rtc_join_) rtc_join_->set_inventory(inventory());
  return {};
}

void AgentRoot::hold_rtc_join(std::shared_ptr<rtc::join::RtcJoinService> join) {
  rtc_join_ = std::move(join);
}

void AgentRoot::stop_rtc_join() {
  if (rtc_join_) rtc_join_->stop();
}

Status AgentRoot::stop(zorvik_core::ModuleContext& ctx) {
  Status first;
  auto keep = [&first](Status s) {
    if (first && !s) first = std::move(s);
  };
  stop_rtc_join();
  if (ota_) keep(ota_->stop(ctx));
  if (trust_rotation_) keep(trust_rotation_->stop());
  drainer_.stop();
  // Node invocations still waiting or running end now rather than run on
  // into the exit.
  if (node_host_) keep(node_host_->stop(ctx));
  if (inventory_) keep(inventory_->stop(ctx));
  return first;
}

Status AgentRoot::health() const {
  if (!engine()) return zorvik::fail("OTA engine did not remain initialized");
  ZV_TRY(drainer_.health());
  ZV_TRY(ota_->health());
  if (!inventory_factory_) return {};
  if (!inventory_) return zorvik::fail("inventory service did not remain initialized");
  return inventory_->health();
}

Result<std::shared_ptr<ModulePeer>> AgentRoot::module_peer(const zorvik_core::runtime::ModuleFactory& factory,
                                                           const zorvik_core::Profile& profile) {
  std::unique_ptr<zorvik_core::runtime::Module> module = ZV_TRY(factory.build(profile));
  auto peer = std::make_shared<ModulePeer>(std::move(module));
  std::erase_if(module_peers_, [&](const auto& earlier) { return earlier->name() == peer->name(); });
  module_peers_.push_back(peer);
  return peer;
}

const std::shared_ptr<ota::engine::OtaEngine>& AgentRoot::engine() const {
  static const std::shared_ptr<ota::engine::OtaEngine> none;
  return ota_ ? ota_->engine() : none;
}

const std::shared_ptr<inventory::InventoryService>& AgentRoot::inventory() const {
  static const std::shared_ptr<inventory::InventoryService> none;
  return inventory_ ? inventory_->service() : none;
}

}  // namespace zorvik_agent::agent
