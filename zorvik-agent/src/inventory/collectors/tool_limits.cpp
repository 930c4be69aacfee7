#include "inventory/collectors/tool_limits.hpp"

#include "platform/tool_runner.hpp"

namespace zorvik_agent::inventory {

namespace {
zorvik_core::platform::ToolLimitsSetting<CollectorToolLimits> g_limits;
}  // namespace

CollectorToolLimits collector_tool_limits() {
  return g_limits.get();
}

void set_collector_tool_limits_for_test(std::optional<CollectorToolLimits> limits) {
  g_limits.set_for_test(limits);
}

}  // namespace zorvik_agent::inventory
