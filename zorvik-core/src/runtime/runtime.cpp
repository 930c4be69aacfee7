#include "runtime/runtime.hpp"

#include <yaml-cpp/yaml.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "enrollment/certmanager.hpp"
#include "enrollment/identity.hpp"
#include "enrollment/jitr.hpp"
#include "managed_config/permits.hpp"
#include "platform/agent_slots.hpp"
#include "platform/operational_log.hpp"
#include "platform/paths.hpp"
#include "platform/platform_host.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/storage.hpp"
#include "security/security_policy.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/transport_factory.hpp"

namespace zorvik_core::runtime {

namespace fs = std::filesystem;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kLogTarget = "zorvik_core::runtime";

// A relative setting names a place below `base`; an absolute one stays as it is.
std::string under(const fs::path& base, std::string_view value) {
  return (base / std::string(zorvik::trim(value))).string();
}

StorageLimits storage_limits(const security::SecurityPolicy& policy) {
  StorageLimits limits;
  if (policy.max_storage_bytes != 0) limits.max_bytes = policy.max_storage_bytes;
  if (policy.max_storage_item_bytes != 0) limits.max_item_bytes = policy.max_storage_item_bytes;
  if (policy.max_storage_bucket_items != 0) limits.max_bucket_items = policy.max_storage_bucket_items;
  return limits;
}

// The configuration and scratch folders hold keys, secrets and databases:
// owner-only, and narrowed when an earlier run left them wider.
Status create_private_folder(const fs::path& dir) {
  return zorvik::create_owned_dir(dir, 0700);
}

}  // namespace

Result<security::SecurityPolicy> profile_security(const Profile& profile, const fs::path& nonce_dir) {
  const SectionValue* section = profile.section("security");
  auto policy = security::decode_security_policy(section ? section->node() : YAML::Node(YAML::NodeType::Undefined));
  if (!policy) return fail(zorvik::Error("decode profile section security").caused_by(policy.error().render()));
  policy->nonce_dir = nonce_dir;
  policy->normalize();
  ZV_TRY(policy->validate());
  return std::move(*policy);
}

struct Runtime::State {
  Profile profile;
  RuntimeConfig config;
  security::SecurityPolicy security;
  EventBus events;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<platform::PlatformAdapter> platform;
  std::optional<certmanager::CertManager> certs;
  LifecycleManager lifecycle;
  std::shared_ptr<std::atomic<bool>> publish_gate;
};

Result<BuiltModules> build_all(const Profile& profile, const FactoryRegistry& factories) {
  std::map<std::string, std::unique_ptr<Module>> built;
  for (const auto& [name, factory] : factories) {
    auto module = factory->build(profile);
    if (!module) return fail(std::move(module.error()).context("build module " + name));
    built.emplace(name, std::move(*module));
  }
  BuiltModules out;
  out.dropped = drop_stranded(built);
  for (auto& [name, module] : built) ZV_TRY(out.lifecycle.register_module(std::move(module)));
  ZV_TRY(out.lifecycle.resolve());
  return out;
}

Runtime::Runtime(std::unique_ptr<State> state) : s_(std::move(state)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

Result<Runtime> Runtime::from_profile(const fs::path& profile_path, Profile profile, FactoryRegistry factories) {
  managed_config::set_managed_runtime(profile.is_managed());
  ZV_TRY(profile.validate_platform());
  const fs::path config_dir = paths::config_dir();

  ConnectionConfig connection = profile.connection;
  connection.apply_env_overrides();
  if (connection.jitr && !zorvik::trim(connection.jitr->cert_dir).empty())
    connection.jitr->cert_dir = under(config_dir, connection.jitr->cert_dir);
  ZV_TRY(enrollment::apply_jitr_to_connection(connection, config_dir,
                                              profile_path.empty() ? std::nullopt : std::optional(profile_path)));
  if (!zorvik::trim(connection.cert_dir).empty()) connection.cert_dir = under(config_dir, connection.cert_dir);
  enrollment::apply_connection_defaults(connection);
  profile.connection = connection;
  ZV_TRY(enrollment::ensure_client_certificate_present(connection));
  if (zorvik::trim(profile.name).empty()) profile.name = connection.device_id;

  auto state = std::make_unique<State>();
  state->security = ZV_TRY(profile_security(profile, paths::data_dir() / "control-nonces"));

  auto modules = ZV_TRY(build_all(profile, factories));
  if (!modules.dropped.empty())
    zorvik::log::warn(kLogTarget, "modules not started: a module they depend on is not compiled into this build",
                      {{"modules", zorvik::Json(modules.dropped).dump()}});
  state->lifecycle = std::move(modules.lifecycle);

  const auto max_payload = static_cast<std::size_t>(state->security.max_payload_bytes);
  auto inner = ZV_TRY(transport::build_transport(connection, max_payload));
  auto guarded = std::make_shared<transport::GuardedTransport>(
      transport::GuardedTransport(std::shared_ptr<transport::Transport>(std::move(inner)), max_payload)
          .with_root_topic(connection.root_topic));
  state->publish_gate = guarded->publish_gate();
  auto data_transport = ZV_TRY(transport::build_data_transport(connection));

  RuntimeConfig& config = state->config;
  config.profile_path = profile_path;
  config.config_dir = config_dir;
  config.data_dir = platform::agent_slots::resolve_data_dir();
  config.tmp_dir = paths::tmp_dir();
  config.device_id = connection.device_id;
  config.root_topic = connection.root_topic;
  config.connection = connection;
  config.transport = guarded;
  config.data_transport = std::shared_ptr<datatransport::DataTransport>(std::move(data_transport));
  config.module_names = state->lifecycle.module_names();

  state->certs = certmanager::CertManager::from_connection(connection, config_dir, config.transport);
  state->storage = std::make_shared<QuotaStorage>(std::make_shared<MemoryStorage>(), storage_limits(state->security));
  state->platform = platform::new_host_platform(config.config_dir, config.data_dir, config.tmp_dir);
  state->profile = std::move(profile);
  return Runtime(std::move(state));
}

ModuleContext Runtime::context() {
  return ModuleContext(s_->config, s_->profile, s_->security, s_->events, s_->storage, s_->platform);
}

Status Runtime::start() {
  ZV_TRY(create_private_folder(s_->config.config_dir));
  // The state root itself: its folders carry their own modes.
  ZV_TRY(zorvik::create_dirs(s_->config.data_dir));
  ZV_TRY(create_private_folder(s_->config.tmp_dir));
  // A session the broker kept delivers what it queued right after it is
  // up: that waits until every module has subscribed its handlers. A failed
  // start ends the process, so what waited is never acknowledged.
  s_->config.transport->hold_deliveries();
  ZV_TRY(s_->config.transport->connect());
  if (s_->certs) {
    s_->certs->set_publish_gate(s_->publish_gate);
    s_->certs->pause_publishing_if_expired(
        [](const std::string& message) { report_to_log("operational-error.log", message); });
    ZV_TRY(s_->certs->start());
  }
  auto ctx = context();
  ZV_TRY(s_->lifecycle.start_all(ctx));
  s_->config.transport->release_deliveries();
  return {};
}

Status Runtime::stop() {
  if (s_->certs) s_->certs->stop();
  // What arrives while the modules stop is left to the next start, and a
  // session the broker keeps keeps its subscriptions for it.
  s_->config.transport->hold_deliveries();
  auto ctx = context();
  ZV_TRY(s_->lifecycle.stop_all(ctx));
  return s_->config.transport->close();
}

Status Runtime::managed_health() {
  auto ctx = context();
  return s_->lifecycle.managed_health(ctx);
}

Result<std::vector<ConfigDetail>> Runtime::managed_details() {
  auto ctx = context();
  return s_->lifecycle.managed_details(ctx);
}

Status Runtime::prepare_managed_disable() {
  auto ctx = context();
  return s_->lifecycle.prepare_managed_disable(ctx);
}

Result<bool> Runtime::prepare_managed_cutover(const Profile& candidate, const ConfigProvenance& provenance,
                                              const DetailReporter& reporter) {
  auto ctx = context();
  return s_->lifecycle.prepare_managed_cutover(ctx, candidate, provenance, reporter);
}

Result<bool> Runtime::apply_managed_profile(const Profile& candidate, const ConfigProvenance& provenance,
                                            const DetailReporter& reporter) {
  auto ctx = context();
  auto restart = ZV_TRY(s_->lifecycle.apply_managed_profile(ctx, candidate, provenance, reporter,
                                                            candidate_scope(s_->profile, candidate)));
  if (!restart) s_->profile = candidate;
  return restart;
}

const Profile& Runtime::profile() const {
  return s_->profile;
}
const RuntimeConfig& Runtime::config() const {
  return s_->config;
}
const security::SecurityPolicy& Runtime::security() const {
  return s_->security;
}
const EventBus& Runtime::events() const {
  return s_->events;
}
std::shared_ptr<Storage> Runtime::storage() const {
  return s_->storage;
}
std::shared_ptr<platform::PlatformAdapter> Runtime::platform() const {
  return s_->platform;
}
certmanager::CertManager* Runtime::certs() {
  return s_->certs ? &*s_->certs : nullptr;
}
LifecycleManager& Runtime::lifecycle() {
  return s_->lifecycle;
}
std::shared_ptr<std::atomic<bool>> Runtime::publish_gate() const {
  return s_->publish_gate;
}

}  // namespace zorvik_core::runtime
