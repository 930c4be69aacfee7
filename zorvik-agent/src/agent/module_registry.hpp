#pragma once
// The agent's registry of module factories, keyed by module name (byte order).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/factory_registry.hpp"

namespace zorvik_agent {

using ModuleRegistry = zorvik_core::runtime::FactoryRegistry;

std::vector<std::string> registry_names(const ModuleRegistry& registry);

// Makes a fresh registry; the agent uses registry(), test hosts add their own modules.
using RegistryFn = std::function<ModuleRegistry()>;

}  // namespace zorvik_agent

namespace zorvik_agent {

// The module factories compiled into this build, by name.
ModuleRegistry registry();

}  // namespace zorvik_agent
