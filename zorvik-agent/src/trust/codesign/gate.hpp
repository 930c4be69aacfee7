#pragma once
// The staleness gate in front of a deployment session: the session runs only
// on a fresh enough effective trust list. While the list is stale the session
// waits and a trust-list sync is asked for at once and then at most every
// 30 seconds; once the staleness has lasted the deadline the freshness
// verdict fails the session.
//
// The waits of all sessions live in one process-wide table behind one mutex,
// held for the whole of each check, so checks may come from any thread.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "trust/codesign/wire.hpp"

namespace zorvik_agent::trust::codesign::gate {

// Whole seconds, up to the largest unsigned 64-bit count.
using Deadline = std::chrono::duration<std::uint64_t>;
// The monotonic instant a check is made at.
using Instant = std::chrono::steady_clock::time_point;

inline constexpr Deadline kDefaultStaleDeadline{900};
inline constexpr std::chrono::seconds kSyncInterval{30};

// OTA_TRUST_LIST_STALE_SECS, read afresh at every call: an optional "+" and
// decimal digits only; anything else (unset, empty, blanks, a sign, a unit,
// a fraction, an exponent, a number beyond 64 bits) gives the default.
Deadline stale_deadline();

enum class Decision {
  proceed,        // the list is fresh: run the session
  wait,           // still stale: hold the session, a sync was asked for lately
  wait_and_sync,  // still stale: hold the session and ask for a trust-list sync now
};

// Judges the effective list against `required_version` (0 when the session
// requires none) at `unix_now`. Fresh: the session's wait is forgotten. Stale:
// the session waits from its first stale sighting until `deadline` has passed,
// and then the freshness verdict (TRUST_LIST_STALE, TRUST_LIST_EXPIRED or
// MALFORMED) is returned and the wait forgotten, so that a later check of the
// same session starts a new one.
zorvik::Result<Decision> check(std::string_view session_id, std::int64_t required_version,
                               const wire::TrustList* effective, std::uint64_t unix_now, Instant now,
                               Deadline deadline);

}  // namespace zorvik_agent::trust::codesign::gate
