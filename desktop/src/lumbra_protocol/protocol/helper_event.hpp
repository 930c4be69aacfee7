#pragma once
// What the app makes of one line of helper output: one typed event per line,
// or `Unreadable` when the line is refused. A refused line is refused whole:
// nothing of it reaches the app.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumbra_protocol/status.hpp"

namespace zorvik::desktop::protocol {

// The onboarding stages, in the order the helper goes through them.
enum class Stage : std::uint8_t { waiting_approval, provisioning, installing, starting };
// "waiting-approval", "provisioning", "installing", "starting".
std::string_view word(Stage stage);

// A refused line; carries nothing, not even why.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};

// "device-code": the sign-in's user code and the activation page to open.
struct DeviceCode {
  std::optional<std::int64_t> expires_at;  // Unix seconds, 0 to 2100-01-01
  std::string user_code;                   // "ABCD-1234"
  std::string link;                        // the page, with the code when the helper gave it so
  bool operator==(const DeviceCode&) const = default;
};

// "progress".
struct Progress {
  std::optional<Stage> stage;
  bool operator==(const Progress&) const = default;
};

// "complete": the end of a pairing.
struct Complete {
  std::optional<std::string> device_name;
  bool installed = false;
  bool shell_enabled = false;
  bool privileged_enabled = false;
  bool operator==(const Complete&) const = default;
};

// "error": always a code and a message fit to show; a doubtful code reads
// as "UNAVAILABLE" and a doubtful message as "The operation failed.".
struct Error {
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const Error&) const = default;
};

// "harnesses": the ids of the coding tools whose executable was found, in
// the helper's order.
struct Harnesses {
  std::vector<std::string> tools;
  bool operator==(const Harnesses&) const = default;
};

// "claude-connector".
struct ClaudeConnector {
  std::string state;       // "unknown", "prepared", "conflict", "configured", "not_configured"
  std::string request_id;  // empty when none
  bool operator==(const ClaudeConnector&) const = default;
};

// "update".
struct Update {
  std::string state;  // "current", "available", "unavailable"
  std::optional<std::string> version;
  bool operator==(const Update&) const = default;
};

// One line's event. A default-made event is `Unreadable`. "status" gives the
// app's `Status` record itself.
using HelperEvent = std::variant<Unreadable, desktop::Status, DeviceCode, Progress, Complete, Error, Harnesses,
                                 ClaudeConnector, Update>;

// Lines longer than this many bytes are refused whatever they hold.
inline constexpr std::size_t kMaxLineBytes = 8192;
// Arrays and objects entered while reading a line; a line that needs this
// many is refused, so 127 levels (the event object the first) are read.
inline constexpr std::size_t kNestingBudget = 128;
// The four characters every device-status token starts with (the helper's
// token store writes the same).
inline constexpr std::string_view kStatusTokenPrefix = "zlst";

// One line of helper output (without its line end) as its event. Never
// fails otherwise: a line that is too long, looks as if it carries a
// credential, does not decode, is not a known event or fails a refusing
// check gives `Unreadable`. Pure: no state, no log; safe on any thread.
HelperEvent parse_line(std::string_view line) noexcept;

// The activation pages a device code may send the user to:
// "https://" + one of the product site's two hosts + "/activate".
const std::array<std::string, 2>& activation_addresses();

}  // namespace zorvik::desktop::protocol
