#include "inventory/collectors/tool_limits.hpp"

#include <mutex>

namespace zorvik_agent::inventory {

namespace {
std::mutex g_mu;
std::optional<CollectorToolLimits> g_override;
}  // namespace

CollectorToolLimits collector_tool_limits() {
  std::lock_guard lock(g_mu);
  return g_override.value_or(CollectorToolLimits{});
}

void set_collector_tool_limits_for_test(std::optional<CollectorToolLimits> limits) {
  std::lock_guard lock(g_mu);
  g_override = limits;
}

}  // namespace zorvik_agent::inventory
