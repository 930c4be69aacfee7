#pragma once
// The window set the cloud sends: decoded from a signed control message on the
// device's window topic, or from the `windows` block of an enumerate reply,
// stored whole when its revision is newer, and acknowledged through the
// report outbox when it came on the topic.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "ota/state/state_store.hpp"
#include "ota/windows/windows.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::ota::windows {

struct WindowSetWire {
  std::string windows_rev;
  std::vector<MaintenanceWindow> windows;
  std::string computed_at;
};

// Every member required, unknown members ignored; days and minutes must be
// signed 32-bit integers.
zorvik::Result<WindowSetWire> decode_window_set(const zorvik::JsonNode& node);
zorvik::Result<WindowSetWire> decode_window_set(const zorvik::Json& value);

// "$vantrel/devices/{id}/ota-window/<leaf>" with the device id trimmed.
std::string window_topic(std::string_view device_id, std::string_view leaf);

class WindowSetHandler {
 public:
  WindowSetHandler(std::string device_id, zorvik_core::security::SecurityPolicy policy,
                   std::shared_ptr<state::OtaStateStore> store,
                   std::shared_ptr<zorvik_core::transport::Transport> transport);

  // Subscribes the set topic; the transport's result.
  zorvik::Status start();
  // Unsubscribes the set topic; the transport's result.
  zorvik::Status stop();

  // Applies the `windows` member of an enumerate reply when the revision rule
  // allows: true when stored, false when absent or not newer. Nothing is
  // acknowledged on this path.
  zorvik::Result<bool> apply_enumerate_block(const zorvik::Json& message);

  std::string set_topic() const;
  std::string ack_topic() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the subscribed handler
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
};

}  // namespace zorvik_agent::ota::windows
