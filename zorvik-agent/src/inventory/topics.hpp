#pragma once
// The inventory's topics.

#include <string>

namespace zorvik_agent::inventory {

// The eight inventory topics, each a full topic under the device's root.
struct InventoryTopics {
  std::string digest_topic;         // inventory/report/digest
  std::string full_topic;           // inventory/report/full
  std::string control_topic;        // inventory/control
  std::string hw_digest_topic;      // inventory/report/hw-digest
  std::string hw_full_topic;        // inventory/report/hw-full
  std::string policy_digest_topic;  // inventory/report/policy-digest
  std::string policy_full_topic;    // inventory/report/policy-full
  std::string status_topic;         // inventory/report/status
};

}  // namespace zorvik_agent::inventory
