#pragma once
// What the OTA module asks of the inventory service: its control topic,
// its work on every connection, its start-up threads and its health. The
// inventory service implements this; until it is built the agent runs
// without one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/inventory_config.hpp"
#include "inventory/collectors.hpp"
#include "inventory/topics.hpp"

namespace zorvik_agent::inventory {

// Acts on one inventory-control command.
class InventoryControl {
 public:
  virtual ~InventoryControl() = default;
  virtual void handle_inventory_control(const zorvik::Json& body) = 0;
};

class InventoryService : public InventoryControl, public BuiltinCollectors, public PostSessionCollector {
 public:
  // After each connect: the stored sbom, hbom and pbom digests again.
  virtual void publish_stored_digest_on_connect() = 0;
  // After each connect: the in-flight status inquiries are rescheduled.
  virtual void reschedule_reports_for_connect() = 0;
  // The threads "zorvik-inventory-boot" and "zorvik-inventory-status-inquiry".
  virtual zorvik::Status start_boot_full_push() = 0;
  virtual zorvik::Status start_status_inquiry_loop() = 0;
  // The thread "zorvik-inventory-periodic".
  virtual zorvik::Status start_periodic_full_push_loop(std::chrono::nanoseconds interval, double jitter_pct) = 0;
  virtual zorvik::Status managed_health() const = 0;
  // Ends the threads started above: their waits are cut short, and each is
  // joined once the work in hand is done. A service that starts none has
  // nothing to do.
  virtual void stop() {}
};

// The process-wide inventory settings of a managed configuration, installed
// when the OTA module initialises under one; none otherwise. Installing
// replaces the whole earlier copy.
void install_managed_config(zorvik_core::InventoryConfig config);
std::optional<zorvik_core::InventoryConfig> managed_config();
// `read` applied to the installed copy under its read lock (held only while
// `read` runs); none when nothing is installed.
std::optional<std::string> with_managed_config(
    const std::function<std::optional<std::string>(const zorvik_core::InventoryConfig&)>& read);

}  // namespace zorvik_agent::inventory
