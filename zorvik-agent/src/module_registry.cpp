#include "module_registry.hpp"

namespace zorvik_agent {

std::vector<std::string> registry_names(const ModuleRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, factory] : registry) names.push_back(name);
  return names;
}

}  // namespace zorvik_agent
