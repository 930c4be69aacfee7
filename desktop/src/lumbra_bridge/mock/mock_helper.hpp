#pragma once
// The mock helper: answers every helper command from the fixtures, with
// the run interface of the real one, so the app can be driven through
// pairing, setting up and sharing without a helper, the cloud or a screen
// host. Onboarding takes the helper's pauses, slept in slices on the app's
// clock so that the stop and abandon flags are seen within one slice.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "lumbra_app/clock.hpp"
#include "lumbra_bridge/helper/run.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"

namespace zorvik::desktop::mock {

// The longest sleep between two looks at the flags.
inline constexpr std::chrono::milliseconds kSlice{50};

class MockHelper {
 public:
  // `scenario` as the start reads it: 0 default, 1 enrolled, 2 sharing, 3
  // denied, 4 expired. Enrolled from the start in "enrolled" and "sharing".
  MockHelper(int scenario, std::shared_ptr<const Clock> clock);

  // One command: `onboard` pairs (and enrols on a successful answer),
  // `start` and `stop` clear and set the stopped flag, `harnesses` lists the
  // tools, and every command answers the status fixture otherwise. Never
  // NotStarted or Failed.
  helper::RunOutcome run(std::string_view command, const std::atomic<bool>& abandon, const std::atomic<bool>& stop,
                         const helper::Sink& sink);

  // The status fixture of the mock's flags: unenrolled, stopped or ready.
  const Fixture& status() const;

 private:
  helper::RunOutcome onboard(const Fixture& answer, const std::atomic<bool>& abandon, const std::atomic<bool>& stop,
                             const helper::Sink& sink);

  const int scenario_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  bool enrolled_ = false;
  bool stopped_ = false;
};

// The pause a command of the window takes in mock mode before it acts
// (700 ms on the app's clock); none outside mock mode.
void mock_pause(bool mock_mode, const Clock& clock);

}  // namespace zorvik::desktop::mock
