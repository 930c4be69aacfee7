#pragma once
// The agent's registry of module factories, keyed by module name (byte order).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/module.hpp"

namespace zorvik_agent {

using ModuleRegistry = std::map<std::string, std::shared_ptr<const zorvik_core::runtime::ModuleFactory>>;

std::vector<std::string> registry_names(const ModuleRegistry& registry);

}  // namespace zorvik_agent
