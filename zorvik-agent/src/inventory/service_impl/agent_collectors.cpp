#include "inventory/service_impl/agent_collectors.hpp"

#include "inventory/net/collect_public_ip.hpp"
#include "inventory/net/collect_rtc.hpp"

namespace zorvik_agent::inventory {

HardwareCollectors agent_hardware_collectors() {
  HardwareCollectors c;
  c.public_ip = collect_public_ip::collect_public_ip;
  c.rtc_tracks = collect_rtc::rtc_tracks_from_hardware_rows;
  return c;
}

PolicyCollector agent_policy_collector() {
  return {};
}

}  // namespace zorvik_agent::inventory
