#pragma once
// The buttons that each change one thing: the settings switches, the
// download sites, removing the computer, a capability's step, the coding
// tool's connector; pausing and resuming; stopping a screen share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_ops/access.hpp"

namespace zorvik::desktop {

namespace change {
struct Preferences {
  bool start_at_login = false;
  bool automatic_updates = false;
  bool operator==(const Preferences&) const = default;
};
struct Downloads {
  bool enabled = false;
  std::vector<std::string> sites;
  bool operator==(const Downloads&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct Fix {
  std::string next;
  bool operator==(const Fix&) const = default;
};
struct Connector {
  bool operator==(const Connector&) const = default;
};
}  // namespace change

// The page's change record, told apart by its `kind`.
struct Change {
  std::variant<change::Preferences, change::Downloads, change::Disconnect, change::Fix, change::Connector> what;

  // An object whose `kind` is one of "preferences", "downloads",
  // "disconnect", "fix" and "connector" exactly, with every member of that
  // kind of its JSON type (`startAtLogin` and `automaticUpdates` booleans,
  // `enabled` a boolean and `sites` a list of texts, `next` a text); other
  // members are ignored, a member given twice refuses it.
  static Result<Change> read_json(const JsonNode& node);
  bool operator==(const Change&) const = default;
};

// Carries out a change. Mock mode changes only the stub state and
// publishes. Otherwise the settings, sites, disconnect and the helper's own
// steps run their helper command and keep its status (a disconnect ends
// the app through `shell` with 0 and stores nothing); the Accessibility and
// Screen Recording steps ask the system and open its settings page; the
// connector is previewed and, when prepared, installed. Blocks on helper
// runs: never on the loop's thread.
Outcome apply_change(const Lumbra& app, Shell& shell, const Change& change);

struct ConnectorState {
  std::string state;
  std::string request_id;
};
// Runs `command` and reads its events from the last: the first connector
// event answers; otherwise the code of the earliest error, else
// "NO_RESULT".
std::expected<ConnectorState, std::string> connector_state(const Lumbra& app, std::string_view command,
                                                           const std::optional<std::string>& request);

// Pauses (`stop`) or resumes (`start`) on a thread of its own and returns at
// once; nothing starts while one runs or a pairing runs. A failure shows
// "Couldn't pause." or "Couldn't resume." and keeps the status. The thread
// is one `spawn_work_thread` starts: the process joins it before it ends.
Outcome toggle_pause(const Lumbra& app, bool paused);

// Tells the screen host to stop its share ("NO_RESULT" when that cannot be
// written); mock mode forgets the stub's viewer.
Outcome stop_sharing(const Lumbra& app);

// The system settings pages of the two grants the app keeps to itself.
inline constexpr std::string_view kAccessibilitySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kScreenRecordingSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

}  // namespace zorvik::desktop
