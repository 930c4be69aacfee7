#pragma once
// Pairing this Mac from the app: the start and new-code commands, the
// attempt's thread that runs the helper's onboard (again, when a code
// expired or a new one was asked for), and the computer name it sends.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_bridge/helper/run.hpp"
#include "lumbra_bridge/mock/mock_helper.hpp"
#include "platform/process.hpp"

namespace zorvik::desktop {

// The name sent with the pairing: what `scutil --get ComputerName` prints,
// trimmed, when it exited 0 and the name is 1 to 80 characters without a
// control character; "Mac" otherwise.
std::string computer_name(const zorvik_core::platform::ToolCommand& scutil);
// The same with the `scutil` that host_tools finds.
std::string computer_name();

// Where the attempt's runs of onboard go: the real helper the app chose
// (with the app's permissions, memo and clock), or `mock` when the app runs
// the mock helper. Without either a run does not start.
struct PairingHelper {
  std::shared_ptr<mock::MockHelper> mock;
};

// One event of a run: applied to the session, the activation page opened
// the first time one is known while `open_allowed` holds (which it clears),
// and the view published.
void pair_once(const Lumbra& app, const protocol::HelperEvent& event, bool& open_allowed);

// The attempt's body: runs onboard until the attempt ends, then lets go of
// `pairing_running`, publishes, asks the status watcher for a turn and, for
// a mock pairing that installed, starts the mock's progress.
void run_pairing(const Lumbra& app, const PairingHelper& helper);

// The commands of the window ("UNSUPPORTED", "ENROLLED", "NOT_PAIRING",
// "UNKNOWN_OUTCOME", "TOO_LATE"); a refusal leaves the session as it was.
std::expected<void, std::string> new_code(const Lumbra& app);

// Owns the at-most-one attempt thread. Destroying it abandons a running
// attempt (its helper is killed) and waits for the thread.
class Pairings {
 public:
  Pairings(const Lumbra& app, PairingHelper helper) : app_(app), helper_(std::move(helper)) {}
  ~Pairings();
  Pairings(const Pairings&) = delete;
  Pairings& operator=(const Pairings&) = delete;

  // Starts an attempt; success without one when an attempt runs, the last
  // one's outcome is unknown, or the Mac is installed.
  std::expected<void, std::string> start_pairing();
  std::expected<void, std::string> new_code() const { return desktop::new_code(app_); }

 private:
  const Lumbra& app_;
  const PairingHelper helper_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace zorvik::desktop
