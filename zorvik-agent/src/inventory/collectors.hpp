#pragma once
// What the node host asks of the inventory service for the built-in node
// domains: collect one domain now and publish it. The inventory service
// implements this; the node dispatcher holds it.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "config/inventory_config.hpp"

namespace zorvik_agent::inventory {

class BuiltinCollectors {
 public:
  virtual ~BuiltinCollectors() = default;

  // The service's inventory settings (which domains are enabled, their intervals).
  virtual const zorvik_core::InventoryConfig& inventory_config() const = 0;

  // Collect now, update the domain's digest and queue its reports; the number of rows collected.
  virtual zorvik::Result<std::uint32_t> collect_and_publish_sbom() = 0;
  virtual zorvik::Result<std::uint32_t> collect_and_publish_hbom() = 0;
  virtual zorvik::Result<std::uint32_t> collect_and_publish_pbom() = 0;
  // Collect and publish the RTC catalogue; returns it as JSON text.
  virtual zorvik::Result<std::string> collect_and_publish_rtc_result() = 0;
};

// What the OTA engine asks of the inventory service once a deployment
// session has ended: collect the software inventory again and update its
// digest.
class PostSessionCollector {
 public:
  virtual ~PostSessionCollector() = default;
  virtual void on_post_ota_session() = 0;
};

}  // namespace zorvik_agent::inventory
