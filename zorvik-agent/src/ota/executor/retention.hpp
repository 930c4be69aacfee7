#pragma once
// Retention of cached artefacts by provides name: the cloud's retention set
// (how many versions to keep per provides name), the collection that deletes
// what lies beyond it, the superseded versions in the software inventory,
// and the two helpers the store's component-success transition uses.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "inventory/store/inventory_store.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/state/state_store.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::ota::executor::provides {

// The body of a retention-set control and of an enumerate reply's
// `retention` member: all three members required, unknown ones ignored.
struct RetentionSetWire {
  std::string retention_rev;
  std::int32_t keep_per_provides = 0;
  std::string computed_at;

  static zorvik::Result<RetentionSetWire> read(const zorvik::JsonNode& node);
};

// '*' matches any run of characters; see state::glob_matches.
bool glob_matches(std::string_view pattern, std::string_view text);

// The distinct lowercase digests of the artefacts the component's steps name,
// in first-seen order (a place_file step with its block names none).
std::vector<std::string> component_artifact_digests(const manifest::Component& component);

// Deletes the retained artefacts beyond the kept versions of each provides
// name (their files, rows and superseded inventory rows); returns their
// digests. Nothing without a retention set. Stops at the first store error.
zorvik::Result<std::vector<std::string>> run_gc(state::OtaStateStore& store);

// Writes a superseded "ota_component" inventory row for every superseded
// retained artefact.
zorvik::Status sync_superseded_inventory_rows(state::OtaStateStore& store, inventory::store::InventoryStore& inventory,
                                              const store::TenantStamp& tenant);

// Applies the `retention` member of an enumerate reply when present, valid
// (keep_per_provides of at least 1) and newer than the stored set; true when
// stored. Unreadable member: an error.
zorvik::Result<bool> apply_enumerate_retention_block(state::OtaStateStore& store, const zorvik::JsonNode& message);

// The retention-set control on "$vantrel/devices/<id>/ota-retention/set",
// acknowledged through the report outbox on ".../ota-retention/ack".
// Refused or stale sets are dropped silently.
class RetentionSetHandler {
 public:
  RetentionSetHandler(std::string device_id, zorvik_core::security::SecurityPolicy policy,
                      std::shared_ptr<state::OtaStateStore> store,
                      std::shared_ptr<zorvik_core::transport::Transport> transport);

  // Subscribes the set topic; stays subscribed for the life of the transport.
  zorvik::Status start();

  std::string set_topic() const;
  std::string ack_topic() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the subscription
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
};

}  // namespace zorvik_agent::ota::executor::provides
