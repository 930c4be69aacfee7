#include "agent/ota_module.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/root.hpp"
#include "agent_version.hpp"
#include "common/log.hpp"
#include "config/profile.hpp"
#include "config/profile_sections.hpp"
#include "inventory/sweeps/agent_collectors.hpp"
#include "inventory/sweeps/inventory_service_impl.hpp"
#include "ota/engine/engine.hpp"
#include "rtc/join/join_service.hpp"
#include "runtime/module_context.hpp"

namespace zorvik_agent::ota {

namespace fs = std::filesystem;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kTarget = "ota";

Result<zorvik_core::InventoryConfig> decode_inventory(const zorvik_core::Profile& profile) {
  auto decoded = ZV_TRY(profile.decode_section<zorvik_core::InventoryConfig>("inventory"));
  return decoded ? std::move(*decoded) : zorvik_core::InventoryConfig{};
}

std::vector<std::string_view> disabled_domains(const zorvik_core::InventoryConfig& c) {
  std::vector<std::string_view> out;
  for (std::string_view d : {"sbom", "hbom", "pbom"})
    if (!c.domain_enabled(d)) out.push_back(d);
  return out;
}

}  // namespace

std::chrono::seconds confirm_settle_time(std::optional<std::chrono::seconds> commit_timeout) {
  const std::chrono::seconds t = config::effective_commit_timeout(commit_timeout);
  if (t < std::chrono::seconds(25)) return std::chrono::seconds(5);
  return std::min(std::chrono::seconds(t.count() / 5), std::chrono::seconds(60));
}

config::OtaConfig fixed_ota_config() {
  // The rest keeps its defaults: slot "a", no commit timeout, the
  // single-image rollback, HTTPS only.
  config::OtaConfig c;
  c.agent_version = kAgentVersion;
  return c;
}

InventoryServiceFactory agent_inventory_service() {
  return [](const InventoryServiceInputs& in) -> std::shared_ptr<inventory::InventoryService> {
    inventory::ServiceOptions options;
    options.hardware = inventory::agent_hardware_collectors();
    options.policy = inventory::agent_policy_collector();
    options.before_software_sweep = in.before_software_sweep;
    options.cached_update_modules = in.cached_update_modules;
    return inventory::make_inventory_service(in.store, in.topics, in.device_id, in.executable_dir, in.max_payload_bytes,
                                             in.config, std::move(options));
  };
}

OtaModule::OtaModule(InventoryServiceFactory inventory_factory)
    : OtaModule(std::make_shared<agent::AgentRoot>(std::move(inventory_factory))) {}

OtaModule::OtaModule(std::shared_ptr<agent::AgentRoot> root) : root_(std::move(root)) {}

OtaModule::~OtaModule() = default;

Status OtaModule::init(zorvik_core::ModuleContext& ctx) {
  const zorvik_core::Profile& profile = ctx.profile();
  if (profile.section("ota"))
    zorvik::log::info(kTarget, "profile section `ota` is ignored: OTA settings are no longer configurable");
  ota_config_ = fixed_ota_config();

  inventory_config_ = ZV_TRY(decode_inventory(profile));
  if (profile.is_managed()) {
    ZV_TRY(inventory_config_.validate_managed());
    inventory_config_.normalize_managed();
    inventory::install_managed_config(inventory_config_);
  } else {
    inventory_config_.normalize();
    const auto domains = disabled_domains(inventory_config_);
    if (!domains.empty() || !inventory_config_.disabled_sources.empty())
      zorvik::log::info(kTarget, "inventory collection partly disabled by profile",
                        {{"disabled_domains", fmt::format("{}", fmt::join(domains, ","))},
                         {"disabled_sources", fmt::format("{}", fmt::join(inventory_config_.disabled_sources, ","))}});
  }

  ota_topics_.plan = ctx.topic({"ota", "control", "plan"});
  ota_topics_.url = ctx.topic({"ota", "control", "url"});
  ota_topics_.request = ctx.topic({"ota", "request"});
  ota_topics_.success = ctx.topic({"ota", "report", "success"});
  ota_topics_.progress = ctx.topic({"ota", "report", "progress"});
  ota_topics_.log = ctx.topic({"ota", "report", "log"});

  inventory_topics_.digest_topic = ctx.topic({"inventory", "report", "digest"});
  inventory_topics_.full_topic = ctx.topic({"inventory", "report", "full"});
  inventory_topics_.control_topic = ctx.topic({"inventory", "control"});
  inventory_topics_.hw_digest_topic = ctx.topic({"inventory", "report", "hw-digest"});
  inventory_topics_.hw_full_topic = ctx.topic({"inventory", "report", "hw-full"});
  inventory_topics_.policy_digest_topic = ctx.topic({"inventory", "report", "policy-digest"});
  inventory_topics_.policy_full_topic = ctx.topic({"inventory", "report", "policy-full"});
  inventory_topics_.status_topic = ctx.topic({"inventory", "report", "status"});
  root_->configure(agent::RootSettings{ota_config_, ota_topics_, inventory_topics_, inventory_config_});
  configured_ = true;
  return {};
}

Status OtaModule::start(zorvik_core::ModuleContext& ctx) {
  if (!configured_) return zorvik::fail("OTA module started before its init");
  ZV_TRY(root_->start(ctx));
  return {};
}

Status OtaModule::stop(zorvik_core::ModuleContext& ctx) {
  // The screen session ends with the module, whatever its peers do.
  root_->stop_rtc_join();
  if (!configured_) return {};
  return root_->stop(ctx);
}

const std::shared_ptr<engine::OtaEngine>& OtaModule::engine() const { return root_->engine(); }

Status OtaModule::managed_health(zorvik_core::ModuleContext&) { return root_->health(); }

Result<bool> OtaModule::validate_managed_profile(const zorvik_core::Profile& candidate,
                                                 const zorvik_core::runtime::ConfigProvenance&) {
  zorvik_core::InventoryConfig next = ZV_TRY(decode_inventory(candidate));
  ZV_TRY(next.validate_managed());
  next.normalize_managed();
  return !(next == inventory_config_);
}

Result<bool> OtaModule::apply_managed_profile(zorvik_core::ModuleContext&, const zorvik_core::Profile& candidate,
                                              const zorvik_core::runtime::ConfigProvenance& provenance,
                                              const zorvik_core::runtime::DetailReporter&) {
  return validate_managed_profile(candidate, provenance);
}

Result<std::unique_ptr<zorvik_core::runtime::Module>> OtaModuleFactory::build(const zorvik_core::Profile&) const {
  return std::make_unique<OtaModule>(root_);
}

void hand_rtc_join(const zorvik_core::runtime::FactoryRegistry& registry,
                   std::shared_ptr<rtc::join::RtcJoinService> join) {
  const auto it = registry.find(std::string(kOtaModule));
  if (it == registry.end()) return;
  if (const auto* factory = dynamic_cast<const OtaModuleFactory*>(it->second.get()))
    factory->root()->hold_rtc_join(std::move(join));
}

}  // namespace zorvik_agent::ota
