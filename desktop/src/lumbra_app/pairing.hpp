#pragma once
// The state of one pairing attempt as the view shows it, and how the
// helper's events and the run's end move it. The attempt itself (its thread,
// the helper run, the restarts) is run elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json_record.hpp"
#include "lumbra_app/run_outcome.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"

namespace zorvik::desktop {

enum class SetupStage : std::uint8_t { waiting_approval, provisioning, installing, starting };

namespace pairing {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Contacting {
  bool operator==(const Contacting&) const = default;
};
struct Waiting {
  std::string code;
  std::optional<std::int64_t> expires_at;
  bool operator==(const Waiting&) const = default;
};
struct SettingUp {
  std::optional<SetupStage> stage;
  bool operator==(const SettingUp&) const = default;
};
struct Installed {
  std::optional<std::string> device_name;
  bool operator==(const Installed&) const = default;
};
enum class FailureKind : std::uint8_t { denied, expired, unknown, other };
struct Failed {
  FailureKind kind = FailureKind::other;
  std::string message;
  std::optional<std::string> code;
  bool operator==(const Failed&) const = default;
};
}  // namespace pairing

// The phase shown to the user; written as one object whose first key is
// `phase`.
using Pairing = std::variant<pairing::Idle, pairing::Contacting, pairing::Waiting, pairing::SettingUp,
                             pairing::Installed, pairing::Failed>;
void write_pairing(JsonWriter& out, const Pairing& p);

// What follows a finished run: the attempt ends, or starts over with a
// fresh round (a new code asked for: the page opens again, the count of
// replaced codes starts over) or a counted one (an expired code replaced
// without reopening the page).
enum class NextRound : std::uint8_t { stop, fresh, counted };

// Expired codes replaced in a row before the attempt gives up.
inline constexpr int kExpiredRestarts = 3;

struct PairingSession {
  std::optional<std::string> activation_url;
  Pairing pairing = pairing::Idle{};
  bool setup_started = false;
  bool unreadable_output = false;
  bool new_code_requested = false;
  bool helper_cancelled = false;

  // One event of the onboard run.
  void apply(const protocol::HelperEvent& event);
  // The run's end. An attempt still open is closed: `idle` when abandoned
  // before set-up, else `failed`; `installed` and `failed` stay.
  void finish(const RunOutcome& outcome);
  // After `finish`: whether to run onboard again, given the counted
  // restarts so far. A restart resets the session to `contacting`.
  NextRound next_round(int expired_restarts);
  // A new attempt or round: `contacting`, no page, the four flags clear.
  void begin();
  // The phase ended unknown: never retried, and new attempts refused.
  bool unknown_outcome() const;
};

}  // namespace zorvik::desktop
