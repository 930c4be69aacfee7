#pragma once
// The hardware and policy collectors the agent's inventory service runs on
// this host (the service's tests hand it their own).

#include "inventory/sweeps/inventory_service_impl.hpp"

namespace zorvik_agent::inventory {

HardwareCollectors agent_hardware_collectors();
PolicyCollector agent_policy_collector();

}  // namespace zorvik_agent::inventory
