#pragma once
// Deployment session and step statuses: their spelling in state.db, their
// spelling in plan reports, and the table of moves a stored status may make.
//
// Every write of a session or step row passes the table (OtaStateStore's
// upsert_session and upsert_step call session_transition / step_transition
// under the store's lock), so no path can overwrite a status with one it may
// not move to: a refused move is logged and returned as an error, and the row
// stays as it was. Writing a row with its status unchanged is not a move and
// always passes (other columns change that way: a schedule, a cancel flag).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::ota::state {

enum class SessionStatus : std::uint8_t {
  // live: picked and run
  queued,
  awaiting_window,
  in_progress,
  held,
  // ended
  successful,
  failure,
  rolled_back,
  cancelled,
  // A stored text none of the above spell (written by another agent version,
  // or by hand). Never written: a row read with it keeps its stored text.
  unknown,
};

enum class StepStatus : std::uint8_t {
  pending,
  staged,
  in_progress,
  successful,
  failed,
  skipped,
  cancelled,
  rolled_back,
  rollback_failed,
  interrupted,
  unknown,  // as SessionStatus::unknown
};

// The text state.db stores; empty for `unknown`, which has none.
std::string_view db_text(SessionStatus status);
std::string_view db_text(StepStatus status);

// The status text a plan report carries for a session or step in this
// status; none where no report names it (a held session, whose components
// are reported instead; a pending, skipped or cancelled step; an interrupted
// step, which is reported as "failed").
std::optional<std::string_view> wire_text(SessionStatus status);
std::optional<std::string_view> wire_text(StepStatus status);

// A stored text to its status; none for a text that spells no status (the
// caller decides: a row read from state.db carries `unknown`).
std::optional<SessionStatus> session_status_from_db(std::string_view text);
std::optional<StepStatus> step_status_from_db(std::string_view text);

// A report text back to its status; none for any other text.
std::optional<SessionStatus> session_status_from_wire(std::string_view text);
std::optional<StepStatus> step_status_from_wire(std::string_view text);

// "successful", "failure", "rolled_back", "cancelled": the session has ended.
bool is_terminal(SessionStatus status);
// "queued", "awaiting_window", "in_progress", "held": the picker may run it.
bool is_live(SessionStatus status);

// The tables of allowed moves. A move to the same status is always allowed.
bool session_move_allowed(SessionStatus from, SessionStatus to);
bool step_move_allowed(StepStatus from, StepStatus to);

// The transitions: `stored` is the status text the row holds now. A move the
// table allows gives success; any other is logged at warning level with the
// deployment (and step) id and both statuses, and comes back as an error.
zorvik::Status session_transition(std::string_view deployment_id, std::string_view stored, SessionStatus to);
zorvik::Status step_transition(std::string_view deployment_id, std::string_view step_id, std::string_view stored,
                               StepStatus to);

// Test output and log fields: the stored text, or "unknown".
void PrintTo(SessionStatus status, std::ostream* out);
void PrintTo(StepStatus status, std::ostream* out);

}  // namespace zorvik_agent::ota::state
