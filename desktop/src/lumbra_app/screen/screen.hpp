#pragma once
// The app's handle on the screen host: the last state it reported, its
// standard input for the command lines, and the host process held as a
// pidfd. Each of the three slots has a lock of its own, held only for that
// slot's read or write, never two at once. Without a running host the
// handle knows no state: nothing is captured and no command is written.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/fs.hpp"

namespace zorvik::desktop::screen {

// The host's state line as the app reads it; a missing member is false or 0.
struct ScreenState {
  bool standing = false;
  bool sharing = false;
  bool capturing = false;
  bool control = false;
  bool observing = false;
  std::uint32_t displays = 0;
  bool screen_recording = false;
  bool operator==(const ScreenState&) const = default;
};

// A trimmed line holding a JSON object whose `event` is exactly "screen",
// with every member it reads of its type (a boolean only true or false, not
// null; `displays` a whole number of 32 bits, written without a fraction or
// an exponent); anything else is none.
std::optional<ScreenState> parse_state(std::string_view line);

class Screen {
 public:
  // Writes {"command":"<word>"} and a newline whole, under the input lock;
  // a failed write drops the input. False without an input or on failure.
  bool send(std::string_view word);
  // Sends "on" or "off" when a state is known whose `standing` differs from
  // `on`, then settles.
  void want(bool on);
  // Sends a pending "prepare" once a known state holds Screen Recording;
  // the flag is cleared only when that write succeeded.
  void settle();
  // The last state's `capturing`; false while no state is known.
  bool capturing() const;
  // Ends the running host with the termination signal, through its pidfd
  // and only while the host is not reaped; the supervisor starts a fresh
  // one. Clears the state first. Nothing happens without a running host.
  void restart();

  std::optional<ScreenState> state() const;

  // Asks for one "prepare" as soon as the host reports Screen Recording.
  std::atomic<bool> prepare_pending{false};

  // The supervisor's side. `attach` takes a started host's input and pidfd,
  // `store` a state it reported; `forget_state` and `forget_process` clear
  // those slots when the host ends (the process before it is reaped), and
  // `drop_input` closes its input.
  void attach(zorvik::UniqueFd input, zorvik::UniqueFd pidfd);
  void store(const ScreenState& state);
  void forget_state();
  void forget_process();
  void drop_input();

  // A state whose only member set is `capturing`, for the mock and tests.
  void set_capturing(bool on);

 private:
  mutable std::mutex input_mutex_;
  zorvik::UniqueFd input_;
  mutable std::mutex state_mutex_;
  std::optional<ScreenState> state_;
  mutable std::mutex process_mutex_;
  zorvik::UniqueFd pidfd_;
};

}  // namespace zorvik::desktop::screen
