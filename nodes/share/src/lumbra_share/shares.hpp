#pragma once
// The life of a share on disk: the runtime that names the worker, the
// manifest the worker reads, the status the plug-in and the worker both
// write, the start of a share under the inventory lock (sweep, free-space
// check, repeat rules, pruning, reservation, launch), the reading of a share
// with its liveness rules, and `share_status` / `cancel_share`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "lumbra_share/store.hpp"

namespace lumbra_share {

// Shares kept in the store at most; the oldest finished ones make room.
inline constexpr std::size_t kMaxShares = 64;
// Free space a receive needs on the destination's volume.
inline constexpr std::uint64_t kReceiveFloor = 268435456;
// A failed share's staging folder is removed this long after its start.
inline constexpr std::uint64_t kStagingKeepSecs = 43200;
// How long a "starting" share without a worker keeps reading "starting".
inline constexpr std::uint64_t kStartGraceSecs = 10;

inline constexpr std::string_view kStoppedShare =
    "The share stopped when Zorvik Lumbra closed on this computer. Share it again to resume from what arrived.";

struct Runtime {
  fs::path worker;
  fs::path croc;
};

// config/lumbra-share-runtime.json, checked against `binding_id`.
Reply<Runtime> runtime(const fs::path& root, std::string_view binding_id);

Reply<fs::path> manifest_path(const fs::path& root, std::string_view share_id);
Reply<fs::path> status_path(const fs::path& root, std::string_view share_id);

// Whether a status is one of the final states "completed", "failed" and
// "cancelled".
bool final_state(const zorvik::Json& status);

// "<folder>/.lumbra-share-<short id>".
fs::path staging_of(const fs::path& folder, std::string_view share_id);
// The receive staging folder the share left, when its manifest names a
// receive and that folder exists (a link does not count).
std::optional<fs::path> staging_left(const fs::path& root, std::string_view share_id);

// The share's manifest when it belongs to this binding and client session.
Reply<zorvik::Json> owned(const fs::path& root, std::string_view share_id, std::string_view binding_id,
                          std::string_view client_session);

// The share's status with the liveness rules applied: a share whose worker
// is gone reads "unknown", or "failed" (and is written so) when a receive
// left its staging folder.
Reply<zorvik::Json> observed(const fs::path& root, std::string_view share_id);

// What leaves the plug-in of a status.
zorvik::Json public_view(const zorvik::Json& status);

struct StartRequest {
  std::string op;                        // "send" or "receive"
  const zorvik::Json* params = nullptr;  // share_id, code, relay, relay_pass
  std::string binding_id;
  std::string client_session;
  std::uint64_t start_by = 0;
  fs::path place;  // canonical
  Runtime runtime;
};

// Reserves and starts the share; its public view once the worker took it up
// (or after about two seconds).
Reply<zorvik::Json> start(const fs::path& root, const StartRequest& request);

// `share_status` and `cancel_share` of a share of this binding and session.
Reply<zorvik::Json> control(const fs::path& root, std::string_view op, const zorvik::Json& params,
                            std::string_view binding_id, std::string_view client_session);

}  // namespace lumbra_share
