#pragma once
// Paged reading of what a tmux pane printed since the last look, across
// separate requests: each read captures the pane, finds the new text against
// the snapshot of the cursor's record, returns one page and stores a record
// named by its own request id, which is the next cursor.

#include <optional>
#include <string>
#include <string_view>

#include "lumbra_shell/local.hpp"

namespace lumbra_shell::tails {

// Records kept besides the one just written.
inline constexpr std::size_t kRetained = 64;
// Text considered per read, and the raw capture kept.
inline constexpr std::size_t kWindowBytes = 49152;

// Who asks: the enrolment binding, the signed client session and the
// request id that names the new record.
struct Caller {
  std::string binding_id;
  std::string client_session;
  std::string request_id;
};

// tmux_tail: {discarded, lost_history, next_cursor, output, pane_id, session}.
Answer execute(const fs::path& root, const Json& arguments, const Caller& caller);

// tmux_send with wait_seconds: marks the pane (unless a cursor is given),
// sends the keys, waits and adds output, next_cursor and lost_history of a
// tail read to the key result.
Answer send(const fs::path& root, const Json& arguments, const Caller& caller);

// The text `capture` holds after `snapshot`, or none when no reliable
// overlap exists.
std::optional<std::string> delta(std::string_view snapshot, std::string_view capture);

// The result schema of tmux_tail.
Json output_schema();

}  // namespace lumbra_shell::tails
