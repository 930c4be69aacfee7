#pragma once
// The one-time execution journal: one record per request id, created before
// the operation runs and completed with its result, so that a request sent
// again is never run twice. A record is never removed and never goes back.
//
// Records appear and change only by renaming a whole, synced file into
// place, so a process racing on the same id always reads a complete record.

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_agents/policy.hpp"

namespace lumbra_agents::journal {

// Claims `request_id` in the folder `folder` for the authorization `payload`:
// none when this process may now run the operation; the recorded result when
// the same request already completed; otherwise a refusal (another payload
// under this id, a request already started, a journal that cannot be
// written).
Reply<std::optional<zorvik::Json>> claim(const fs::path& folder, std::string_view request_id, std::string_view payload);

// Records the result of a claimed request.
Reply<void> complete(const fs::path& folder, std::string_view request_id, std::string_view payload,
                     const zorvik::Json& result);

}  // namespace lumbra_agents::journal
