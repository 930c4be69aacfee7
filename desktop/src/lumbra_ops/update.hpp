#pragma once
// The update run behind "Check for updates": whether a run may start, the
// helper's check and, when it found a newer release, its install, read
// from their events alone. Putting the new app in place is the helper's;
// restarting into it is the status watcher's.

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

// What one accepted run found.
struct UpdateOutcome {
  enum class State { up_to_date, moving, failed };
  State state = State::failed;
  // The version the check announced, for `moving`; none when it named none.
  std::optional<std::string> version;

  // {"state":"upToDate"}, {"state":"moving","version":V|null} or
  // {"state":"failed"}.
  std::string json() const;
  bool operator==(const UpdateOutcome&) const = default;
};

// The app's update runs, one at a time: the busy flag is the app's own, so
// every `Updates` of one app shares it. Blocks on helper runs (up to 40 s
// for the check and 300 s for the install): never on the loop's thread.
class Updates {
 public:
  explicit Updates(const Lumbra& app) : app_(app) {}

  // Refused with "BUSY" while another run of the app goes on, else
  // "PAIRING" while pairing runs, else "SHARING" while the screen is shared;
  // a refusal runs nothing and leaves the running run's flag as it was.
  // Mock mode answers up to date after 1.2 s on the app's clock, no helper
  // answers failed, and the real helper runs `check-updates` and, after
  // "available", `apply-update`. Every accepted run ends with a refresh
  // request to the status watcher.
  std::expected<UpdateOutcome, std::string> run() const;

  // Whether a run holds the flag now.
  bool busy() const { return app_.update_busy.load(); }

 private:
  const Lumbra& app_;
};

}  // namespace zorvik::desktop
