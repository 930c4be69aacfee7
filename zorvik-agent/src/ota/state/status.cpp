#include "ota/state/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include "common/log.hpp"

namespace zorvik_agent::ota::state {

namespace {

constexpr std::string_view kLog = "zorvik_agent::ota::store";

template <class S>
struct Spelling {
  S status;
  std::string_view db;
  std::optional<std::string_view> wire;
};

using SS = SessionStatus;
using TS = StepStatus;

constexpr std::array<Spelling<SS>, 8> kSessionSpellings{{
    {SS::queued, "queued", "queued"},
    {SS::awaiting_window, "awaiting_window", "awaiting-window"},
    {SS::in_progress, "in_progress", "started"},
    {SS::held, "held", std::nullopt},
    {SS::successful, "successful", "installed"},
    {SS::failure, "failure", "failed"},
    {SS::rolled_back, "rolled_back", "rolled-back"},
    {SS::cancelled, "cancelled", "cancelled"},
}};

constexpr std::array<Spelling<TS>, 10> kStepSpellings{{
    {TS::pending, "pending", std::nullopt},
    {TS::staged, "staged", "staged"},
    {TS::in_progress, "in_progress", "started"},
    {TS::successful, "successful", "successful"},
    {TS::failed, "failed", "failed"},
    {TS::skipped, "skipped", std::nullopt},
    {TS::cancelled, "cancelled", std::nullopt},
    {TS::rolled_back, "rolled_back", "rolled-back"},
    {TS::rollback_failed, "rollback_failed", "rollback-failed"},
    {TS::interrupted, "interrupted", std::nullopt},
}};

template <class S>
struct Move {
  S from;
  S to;
};

// Every move a session row makes between two different statuses.
constexpr std::array<Move<SS>, 27> kSessionMoves{{
    // The picker parks a session outside its windows, a started one too.
    {SS::queued, SS::awaiting_window},
    {SS::in_progress, SS::awaiting_window},
    {SS::held, SS::awaiting_window},
    // The run starts or resumes it; a released or timed-out hold resumes it.
    {SS::queued, SS::in_progress},
    {SS::awaiting_window, SS::in_progress},
    {SS::held, SS::in_progress},
    // The executor parks it at a hold.
    {SS::queued, SS::held},
    {SS::awaiting_window, SS::held},
    {SS::in_progress, SS::held},
    // A live session ends: folded by the executor, failed by a gate, a run
    // error, a missed window or a self-update trial, or cancelled.
    {SS::queued, SS::successful},
    {SS::queued, SS::failure},
    {SS::queued, SS::rolled_back},
    {SS::queued, SS::cancelled},
    {SS::awaiting_window, SS::successful},
    {SS::awaiting_window, SS::failure},
    {SS::awaiting_window, SS::rolled_back},
    {SS::awaiting_window, SS::cancelled},
    {SS::in_progress, SS::successful},
    {SS::in_progress, SS::failure},
    {SS::in_progress, SS::rolled_back},
    {SS::in_progress, SS::cancelled},
    {SS::held, SS::successful},
    {SS::held, SS::failure},
    {SS::held, SS::rolled_back},
    {SS::held, SS::cancelled},
    // A status this agent cannot read is never run, but it is not an end
    // either: a cancel (a zombie's included) or a code-signing verdict
    // closes it.
    {SS::unknown, SS::failure},
    {SS::unknown, SS::cancelled},
}};

// Every move a step row makes between two different statuses.
constexpr std::array<Move<TS>, 27> kStepMoves{{
    // An attempt starts; a step already settled starts again only when run
    // as a remediation or as the gated verify of a confirmation.
    {TS::pending, TS::in_progress},
    {TS::staged, TS::in_progress},
    {TS::successful, TS::in_progress},
    {TS::failed, TS::in_progress},
    {TS::interrupted, TS::in_progress},
    // An attempt ends, or waits for its retry.
    {TS::in_progress, TS::pending},
    {TS::in_progress, TS::successful},
    {TS::in_progress, TS::failed},
    // A staging failure fails the step before any attempt.
    {TS::pending, TS::failed},
    // Recovery after a restart replays a step or refuses it.
    {TS::staged, TS::pending},
    {TS::in_progress, TS::interrupted},
    {TS::staged, TS::interrupted},
    // The end of an agent self-update trial settles its step, which
    // recovery may have put back to pending.
    {TS::pending, TS::successful},
    {TS::pending, TS::rolled_back},
    {TS::in_progress, TS::rolled_back},
    // Unwinding a component undoes its successful steps.
    {TS::successful, TS::rolled_back},
    {TS::successful, TS::rollback_failed},
    // A cancel: the executor skips what has not ended, the engine cancels it.
    {TS::pending, TS::skipped},
    {TS::staged, TS::skipped},
    {TS::in_progress, TS::skipped},
    {TS::interrupted, TS::skipped},
    {TS::unknown, TS::skipped},
    {TS::pending, TS::cancelled},
    {TS::staged, TS::cancelled},
    {TS::in_progress, TS::cancelled},
    {TS::interrupted, TS::cancelled},
    {TS::unknown, TS::cancelled},
}};

template <class S, std::size_t N>
std::string_view db_of(const std::array<Spelling<S>, N>& table, S status) {
  auto it = std::ranges::find(table, status, &Spelling<S>::status);
  return it == table.end() ? std::string_view() : it->db;
}

template <class S, std::size_t N>
std::optional<std::string_view> wire_of(const std::array<Spelling<S>, N>& table, S status) {
  auto it = std::ranges::find(table, status, &Spelling<S>::status);
  return it == table.end() ? std::nullopt : it->wire;
}

template <class S, std::size_t N>
std::optional<S> from_db(const std::array<Spelling<S>, N>& table, std::string_view text) {
  auto it = std::ranges::find(table, text, &Spelling<S>::db);
  return it == table.end() ? std::nullopt : std::optional<S>(it->status);
}

template <class S, std::size_t N>
std::optional<S> from_wire(const std::array<Spelling<S>, N>& table, std::string_view text) {
  auto it = std::ranges::find_if(table, [&](const Spelling<S>& s) { return s.wire == text; });
  return it == table.end() ? std::nullopt : std::optional<S>(it->status);
}

template <class S, std::size_t N>
bool allowed(const std::array<Move<S>, N>& table, S from, S to) {
  if (from == to) return true;
  return std::ranges::any_of(table, [&](const Move<S>& m) { return m.from == from && m.to == to; });
}

// A status as a log field: its stored text, or "unknown".
template <class S>
std::string field(S status) {
  const std::string_view text = db_text(status);
  return text.empty() ? std::string("unknown") : std::string(text);
}

}  // namespace

std::string_view db_text(SessionStatus status) {
  return db_of(kSessionSpellings, status);
}
std::string_view db_text(StepStatus status) {
  return db_of(kStepSpellings, status);
}

std::optional<std::string_view> wire_text(SessionStatus status) {
  return wire_of(kSessionSpellings, status);
}
std::optional<std::string_view> wire_text(StepStatus status) {
  return wire_of(kStepSpellings, status);
}

std::optional<SessionStatus> session_status_from_db(std::string_view text) {
  return from_db(kSessionSpellings, text);
}
std::optional<StepStatus> step_status_from_db(std::string_view text) {
  return from_db(kStepSpellings, text);
}

std::optional<SessionStatus> session_status_from_wire(std::string_view text) {
  return from_wire(kSessionSpellings, text);
}
std::optional<StepStatus> step_status_from_wire(std::string_view text) {
  return from_wire(kStepSpellings, text);
}

bool is_terminal(SessionStatus status) {
  return status == SS::successful || status == SS::failure || status == SS::rolled_back || status == SS::cancelled;
}

bool is_live(SessionStatus status) {
  return status == SS::queued || status == SS::awaiting_window || status == SS::in_progress || status == SS::held;
}

bool session_move_allowed(SessionStatus from, SessionStatus to) {
  return allowed(kSessionMoves, from, to);
}
bool step_move_allowed(StepStatus from, StepStatus to) {
  return allowed(kStepMoves, from, to);
}

zorvik::Status session_transition(std::string_view deployment_id, std::string_view stored, SessionStatus to) {
  const SessionStatus from = session_status_from_db(stored).value_or(SS::unknown);
  if (session_move_allowed(from, to)) return {};
  const std::string to_text = field(to);
  zorvik::log::warn(kLog, "refusing session status move",
                    {{"deployment_id", std::string(deployment_id)}, {"from", std::string(stored)}, {"to", to_text}});
  return zorvik::fail(fmt::format("session {} may not move from \"{}\" to \"{}\"", deployment_id, stored, to_text));
}

zorvik::Status step_transition(std::string_view deployment_id, std::string_view step_id, std::string_view stored,
                               StepStatus to) {
  const StepStatus from = step_status_from_db(stored).value_or(TS::unknown);
  if (step_move_allowed(from, to)) return {};
  const std::string to_text = field(to);
  zorvik::log::warn(kLog, "refusing step status move",
                    {{"deployment_id", std::string(deployment_id)},
                     {"step_id", std::string(step_id)},
                     {"from", std::string(stored)},
                     {"to", to_text}});
  return zorvik::fail(
      fmt::format("step {} of session {} may not move from \"{}\" to \"{}\"", step_id, deployment_id, stored, to_text));
}

void PrintTo(SessionStatus status, std::ostream* out) {
  *out << field(status);
}
void PrintTo(StepStatus status, std::ostream* out) {
  *out << field(status);
}

}  // namespace zorvik_agent::ota::state
