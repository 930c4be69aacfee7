#pragma once
// The device's trust in state.db: the code-signing anchors, CRLs, trust
// lists and revocations with the effective state derived from them, and the
// organisation's signing trust set (role keys, policy, versions). Used by
// OTA and by the node host alike; the node children read it read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "enrollment/metadata.hpp"
#include "store/database.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::trust {

using zorvik::Result;
using zorvik::Status;

class TrustStore : public zorvik_agent::store::Repository {
 public:
  explicit TrustStore(std::shared_ptr<zorvik_agent::store::Database> database) : Repository(std::move(database)) {}

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // ---- code-signing trust store ----
  Result<std::optional<codesign::wire::AnchorState>> codesign_anchors();
  Status set_codesign_anchors(const codesign::wire::AnchorState& state);
  Result<std::vector<std::string>> codesign_crls();
  // True when stored; false when the stored CRL of its issuer is at least as new.
  Result<bool> put_codesign_crl(std::string_view der);
  Result<std::vector<std::pair<std::int64_t, codesign::wire::Envelope>>> codesign_trust_lists();
  Result<std::optional<codesign::wire::Envelope>> codesign_history_snapshot();
  Status put_codesign_history(const std::vector<std::pair<std::int64_t, codesign::wire::Envelope>>& lists,
                              const codesign::wire::Envelope& snapshot,
                              const std::vector<codesign::wire::TrustList>& decoded);
  Status set_codesign_effective(std::int64_t version, const std::vector<codesign::wire::TrustList>& decoded);
  Result<std::string> effective_trust_list_sha256();
  Result<std::vector<codesign::wire::Revocation>> codesign_revocations();
  Status set_remote_trust_list_version(std::int64_t version);
  Result<std::optional<std::int64_t>> remote_trust_list_version();
  Status mark_enrollment_bundle_applied(std::string_view sha256);
  Result<bool> enrollment_bundle_applied(std::string_view sha256);
  Result<std::shared_ptr<const codesign::state::CodesignState>> load_codesign_state();

  // ---- the signing trust set ----
  Result<signing::TrustSet> load_trust_set();
  // True when written, false when the desired set equals the stored one.
  Result<bool> apply_trust_set_authenticated(const zorvik_core::enrollment::OtaTrustSetWire& desired,
                                             bool exempt_platform_continuity, const signing::TrustSetChecks& checks);
  Status seed_trust_set_if_empty(const zorvik_core::enrollment::OtaTrustSetWire& desired,
                                 const std::optional<std::string>& org_id, const signing::TrustSetChecks& checks);
  Status set_trust_org_id(std::string_view org_id);
  Status set_remote_trust_version(std::int32_t version);
  Result<std::optional<std::int32_t>> remote_trust_version();
  // The stored set's version.
  Result<std::int32_t> trust_version();
  // Whether the cloud has announced a newer organisation trust version than
  // the stored set's.
  Result<bool> newer_trust_version_seen();
};

}  // namespace zorvik_agent::trust
