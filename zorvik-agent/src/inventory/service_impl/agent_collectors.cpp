#include "inventory/service_impl/agent_collectors.hpp"

#include "inventory/hardware/collect_hw_darwin.hpp"

namespace zorvik_agent::inventory {

HardwareCollectors agent_hardware_collectors() {
  HardwareCollectors c;
  c.hardware = collect_hw_darwin::collect_hardware_darwin;
  return c;
}

PolicyCollector agent_policy_collector() {
  return {};
}

}  // namespace zorvik_agent::inventory
