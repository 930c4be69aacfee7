#include "module_registry.hpp"

namespace zorvik_agent {

std::vector<std::string> registry_names(const ModuleRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, factory] : registry) names.push_back(name);
  return names;
}

}  // namespace zorvik_agent

namespace zorvik_agent {

ModuleRegistry registry() {
  // Factories join as their modules are built; none is registered before it works.
  return {};
}

}  // namespace zorvik_agent
