#pragma once
// A registry of module factories keyed by module name, walked in byte order.

#include <map>
#include <memory>
#include <string>

#include "runtime/module.hpp"

namespace zorvik_core::runtime {

using FactoryRegistry = std::map<std::string, std::shared_ptr<const ModuleFactory>>;

}  // namespace zorvik_core::runtime
