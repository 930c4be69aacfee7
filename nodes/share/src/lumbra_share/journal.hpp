#pragma once
// The one-time execution journal: one record per request id, named by it and
// keyed by the SHA-256 of the authorization payload text, made before the op
// runs and completed with its result. A request sent again never runs twice;
// a record is never removed.
//
// A record appears and changes only by renaming a whole, synced file into
// place, so a process racing on the same id, or one reading after a crash,
// never sees half a record.

#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_share/store.hpp"

namespace lumbra_share::journal {

// SHA-256 of the payload text as received, lowercase hexadecimal.
std::string payload_digest(std::string_view payload_text);

// Runs `op` at most once for `request_id` and the payload digest `digest`:
// its result, recorded; the result recorded before for the same request; or
// the refusal (the op's own included, after which the id stays spent).
Reply<zorvik::Json> once(const fs::path& folder, std::string_view request_id, std::string_view digest,
                         const std::function<Reply<zorvik::Json>()>& op);

// Claims `request_id` in the journal folder `folder` for the payload digest
// `digest`: none when this process may run the op now; the stored result
// when the same request completed before; otherwise the refusal.
Reply<std::optional<zorvik::Json>> claim(const fs::path& folder, std::string_view request_id, std::string_view digest);

// Records the result of a claimed request.
Reply<void> complete(const fs::path& folder, std::string_view request_id, std::string_view digest,
                     const zorvik::Json& result);

}  // namespace lumbra_share::journal
