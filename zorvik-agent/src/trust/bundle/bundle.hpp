#pragma once
// Trust bundles: the one record that changes the anchors, CRLs, trust-list
// history and revocation snapshot, applied item by item on state.db; the
// checks of revocation snapshots and CRLs; and the code-signing state derived
// from what is stored.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "trust/codesign/error.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::trust::bundle {

struct Rejection {
  std::string label;    // "bundle", "bridge", "anchor_statement[i]", "crl[i]", "revocation_snapshot", "trust_list"
  codesign::CodesignError error;  // TRUST_LIST_REJECTED with the failure's own verdict as inner
};

struct BundleOutcome {
  std::vector<Rejection> rejected;
  std::int64_t effective_version = 0;
};

// Serialises every change of the stored code-signing trust: bundle
// applications and recomputations take it (the functions below do so
// themselves; it is not recursive).
std::mutex& trust_mutex();

// Checks every item, stores what passes as it goes (anchors, CRLs) and the
// trust-list history only when nothing was refused, then recomputes the
// effective list. An error only for a failed read or write of the store.
zorvik::Result<BundleOutcome> apply_trust_bundle(TrustStore& store, const codesign::wire::TrustBundle& bundle,
                                                 std::uint64_t now);

// Recomputes and stores the effective version and revocations; returns the
// state loaded back.
zorvik::Result<codesign::state::CodesignState> recompute_effective(TrustStore& store);

// The state if every verifiable stored list counted, no snapshot required.
zorvik::Result<codesign::state::CodesignState> uncommitted_state(TrustStore& store);

// The stored lists that verify against `state`, ascending version.
zorvik::Result<std::vector<codesign::wire::TrustList>> verified_stored_lists(
    TrustStore& store, const codesign::state::CodesignState& state);

// Lowercase hex SHA-256 of an envelope's decoded payload.
zorvik::Result<std::string> trust_list_hash(const codesign::wire::Envelope& envelope);

zorvik::Result<codesign::wire::RevocationSnapshot> verify_revocation_snapshot(
    const codesign::wire::Envelope& envelope, const codesign::state::CodesignState& state,
    const codesign::wire::Envelope& effective_envelope, std::uint64_t now);

// The snapshot commits to exactly the verifiable history: the stored rows,
// then the bundle's items in sorted order.
zorvik::Result<codesign::wire::RevocationSnapshot> check_history_commitment(
    const std::vector<std::pair<std::int64_t, codesign::wire::Envelope>>& stored,
    const std::vector<codesign::wire::Envelope>& items, const codesign::state::CodesignState& anchor_state,
    codesign::wire::RevocationSnapshot snapshot);

// DER certificates, sorted by bytes, without duplicates.
using IssuerSet = std::vector<std::string>;

zorvik::Result<IssuerSet> trusted_crl_issuers(TrustStore& store, const codesign::state::CodesignState& state,
                                              const std::vector<codesign::wire::Envelope>& lists,
                                              const std::vector<codesign::wire::Envelope>& history,
                                              const std::optional<codesign::wire::Envelope>& snapshot,
                                              const std::vector<std::string>& crl_issuers, std::int64_t at);

zorvik::Status verify_crl(std::string_view crl_der, const IssuerSet& issuers);

}  // namespace zorvik_agent::trust::bundle
