#include "inventory/service_impl/agent_collectors.hpp"

namespace zorvik_agent::inventory {

HardwareCollectors agent_hardware_collectors() {
  HardwareCollectors c;
  return c;
}

PolicyCollector agent_policy_collector() {
  return {};
}

}  // namespace zorvik_agent::inventory
