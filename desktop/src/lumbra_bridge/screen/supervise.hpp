#pragma once
// The supervisor of the screen host: one copy of the host runs for as long
// as the app does. It is started with its standard input and output piped,
// its state lines are read and stored, the app's wish is applied after each
// one, and when it ends the handle forgets it at once and a new one starts
// after a pause on the app's clock: 1 s, doubled (after taking the smaller
// of itself and 15 s) for every host that ended before reporting a state,
// and back to 1 s once a host reported one.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/screen/screen.hpp"

namespace zorvik::desktop::screen {

// `Contents/Helpers/zorvik-lumbra-screen` beside the app's executable
// (`Contents/MacOS/<app>`), when that path is a regular file itself (a link
// is not followed).
std::optional<std::filesystem::path> bundled(const std::optional<std::filesystem::path>& executable);

// The pause before the next start after one of `pause`.
std::chrono::milliseconds next_pause(std::chrono::milliseconds pause);
inline constexpr std::chrono::milliseconds kFirstPause{1'000};
// The pause is slept in slices of at most this.
inline constexpr std::chrono::milliseconds kPauseSlice{250};
// A state line is read in pieces of this size; a longer line is skipped.
inline constexpr std::size_t kStateBuffer = 8'192;

// The running supervisor thread. The app keeps it for its whole life;
// ending it (`stop`, or destruction) closes the host's input,
// ends the host and waits for the thread, at most one slice of its pause
// (slept through the app's clock) and the host's end.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<Screen> screen, std::filesystem::path host, const Lumbra& app);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts the supervisor of `host` for `app`, whose handle is `screen`.
std::unique_ptr<Supervisor> supervise(std::shared_ptr<Screen> screen, const std::filesystem::path& host,
                                      const Lumbra& app);

}  // namespace zorvik::desktop::screen
