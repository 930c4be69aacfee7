#include "inventory/sweeps/agent_collectors.hpp"

#include "inventory/hardware/collect_hw_darwin.hpp"
#include "inventory/policy/collect_policy_darwin.hpp"
#include "inventory/portable/collect_public_ip.hpp"
#include "inventory/portable/collect_rtc.hpp"

namespace zorvik_agent::inventory {

HardwareCollectors agent_hardware_collectors() {
  HardwareCollectors c;
  c.hardware = hardware::collect_hardware_darwin;
  c.public_ip = portable::collect_public_ip::collect_public_ip;
  c.rtc_tracks = portable::collect_rtc::rtc_tracks_from_hardware_rows;
  c.rtc_capture = hardware::collect_rtc_capture_hardware_darwin;
  return c;
}

PolicyCollector agent_policy_collector() {
  return [](std::string_view collected_at, Deadline deadline) -> zorvik::Result<std::vector<PolicyRow>> {
    return policy::collect_policy_darwin(collected_at, deadline);
  };
}

}  // namespace zorvik_agent::inventory
