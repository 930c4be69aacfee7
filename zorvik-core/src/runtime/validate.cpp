#include "runtime/validate.hpp"

#include "common/text.hpp"
#include "config/inventory_config.hpp"
#include "config/profile_sections.hpp"
#include "runtime/lifecycle.hpp"
#include "security/security_policy.hpp"

namespace zorvik_core::validate {

ValidationReport validate_config(const Config& config, const Profile& profile,
                                 const runtime::FactoryRegistry& registry) {
  ValidationReport r;
  if (config.device_id.empty()) {
    r.errors.push_back("config: device id is required");
    return r;
  }
  if (config.root_topic.empty()) {
    r.errors.push_back("config: root topic is required");
    return r;
  }

  const SectionValue* security = profile.section("security");
  auto policy = security::decode_security_policy(security ? security->node() : YAML::Node(YAML::NodeType::Undefined));
  if (!policy) {
    // The section decoder's outer message, without the cause beneath it.
    r.errors.push_back("security: decode profile section security");
    return r;
  }
  policy->normalize();
  if (auto st = policy->validate(); !st) {
    r.errors.push_back("security: " + st.error().message());
    return r;
  }

  if (profile.section("modules"))
    r.warnings.push_back("`modules` section is ignored — every module compiled into this binary starts. Remove it.");
  if (security && security->node().IsMap() && security->node()["capabilities"].IsDefined())
    r.warnings.push_back(
        "`security.capabilities` is ignored — every running module accepts its control messages. Remove it.");
  if (profile.section("ota"))
    r.warnings.push_back("`ota` section is ignored — OTA settings are no longer configurable. Remove it.");

  auto inventory = profile.decode_section<InventoryConfig>("inventory");
  if (!inventory) {
    r.errors.push_back("inventory: " + inventory.error().message());
  } else if (*inventory) {
    for (auto& w : (*inventory)->validate_warnings()) r.warnings.push_back("inventory: " + w);
  }

  std::map<std::string, std::unique_ptr<runtime::Module>> modules;
  for (const auto& [key, factory] : registry) {
    auto built = factory->build(profile);
    if (!built) {
      r.errors.push_back("module " + zorvik::quoted(key) + " failed to build: " + built.error().message());
      continue;
    }
    std::string name = (*built)->name();
    if (name != key) {
      r.errors.push_back("registry key " + zorvik::quoted(key) +
                         " produces module with Name()=" + zorvik::quoted(name));
      continue;
    }
    // The error with its causes, which say what in the section is wrong;
    // modules that read one section (rtc's aliases) report it once.
    if (auto decoded = factory->decode_init_sections(profile); !decoded) {
      std::string line = decoded.error().render();
      if (std::find(r.errors.begin(), r.errors.end(), line) == r.errors.end()) r.errors.push_back(std::move(line));
      continue;
    }
    modules.emplace(key, std::move(*built));
  }
  for (const auto& name : runtime::drop_stranded(modules))
    r.warnings.push_back("module " + zorvik::quoted(name) +
                         " will not start: a module it depends on is not compiled into this build");
  runtime::LifecycleManager lifecycle;
  for (auto& [name, module] : modules) (void)lifecycle.register_module(std::move(module));
  if (auto st = lifecycle.resolve(); !st) r.errors.push_back("dependency resolution: " + st.error().message());

  static const char* const kNotModules[] = {"name",    "platform",  "security", "description",
                                            "modules", "inventory", "ztna",     "ziti"};
  // A section of a module this build has is no typo, even when the module
  // failed above: its own error says why.
  for (const auto& [key, value] : profile.sections) {
    bool skip = std::find(std::begin(kNotModules), std::end(kNotModules), key) != std::end(kNotModules) ||
                registry.contains(key);
    if (!skip)
      r.warnings.push_back("config section " + zorvik::quoted(key) +
                           " has no matching loaded module (typo or stale config?)");
  }
  if (!profile.platform.empty() && profile.platform != kHostPlatform)
    r.warnings.push_back("profile targets platform " + zorvik::quoted(profile.platform) + " but host is " +
                         zorvik::quoted(kHostPlatform));
  return r;
}

}  // namespace zorvik_core::validate
