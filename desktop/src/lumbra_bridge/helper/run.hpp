#pragma once
// One run of the helper program: the child started with the command and
// `--json`, its request written and its input closed, its output read as
// lines under the run's caps, and its end reported. The child is held as a
// pidfd from start to return: its end is seen through it, every signal goes
// through it and only while the child is not reaped, so a reused process id
// is never signalled, and no return leaves the child running or unreaped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra_app/clock.hpp"
#include "lumbra_app/lumbra.hpp"
#include "lumbra_app/run_outcome.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"
#include "platform/privacy_permissions.hpp"

namespace zorvik::desktop::helper {

// How a run ended.
using desktop::RunOutcome;
// "Exited(1)", "NotStarted", "Failed", "Abandoned".
std::string describe(const RunOutcome& outcome);

// The whole run's limit: onboard 900 s, apply-update 300 s, else 40 s.
std::chrono::milliseconds time_limit(std::string_view command);

// The output one run may deliver.
inline constexpr std::size_t kMaxLines = 64;
inline constexpr std::size_t kMaxBytes = 262'144;
inline constexpr std::size_t kMaxPiece = 8'192;
// After the child's end is seen, output is taken this much longer (a
// grandchild may hold the pipe open).
inline constexpr std::chrono::milliseconds kTrailingGrace{500};
// How often the flags are looked at.
inline constexpr std::chrono::milliseconds kTurn{50};

// The reader of one run's output: bytes in, lines out. A line ending in a
// newline (at most 8,193 bytes before it) is taken while the run's total
// stays within 262,144 bytes and fewer than 64 lines came before it; blank
// lines count but are not passed on. The last piece, without a newline, is
// taken when it is at most 8,192 bytes under the same limits. Lines are
// decoded as UTF-8 with bad sequences replaced and trimmed.
class LineReader {
 public:
  using Send = std::function<void(std::string line)>;
  // False once the output broke a limit; nothing more is taken then.
  bool feed(std::string_view bytes, const Send& send);
  // The end of output: the piece left without a newline.
  bool finish(const Send& send);

 private:
  bool take(std::string_view piece, bool terminated, const Send& send);
  std::string piece_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  bool broken_ = false;
};

// What a run takes from the app: the permission checks made at the moment
// of the run and the permission memo.
struct World {
  std::shared_ptr<zorvik_core::platform::PrivacyPermissions> permissions{};  // null: the system's
  const SystemGrants* grants = nullptr;                                      // null: the process's memo
  std::shared_ptr<const Clock> clock{};                                      // null: the system's
};

// The memo of a process that keeps none of its own.
SystemGrants& process_grants();

// The child's environment: `base` ("NAME=value" entries) without any
// permission variable of its own, plus ZORVIK_LUMBRA_SCREEN_RECORDING and
// ZORVIK_LUMBRA_ACCESSIBILITY ("1" or "0") and, once its answer is known,
// ZORVIK_LUMBRA_FULL_DISK_ACCESS.
std::vector<std::string> child_environment(const std::vector<std::string>& base,
                                           zorvik_core::platform::PrivacyPermissions& system,
                                           const SystemGrants& grants);
// This process's environment as entries.
std::vector<std::string> own_environment();

// One line of output (trimmed, not blank), or none for the marker that the
// output broke a limit and reading stopped.
using LineSink = std::function<void(std::optional<std::string_view> line)>;

// Runs `helper` with `command` and `--json`, `request` written to its input
// (none: input closed at once), and passes each line to `sink` on this
// thread. `abandon` ends the run at once; `stop` sends the termination
// signal once and the run goes on to the helper's end.
RunOutcome run_lines(const std::filesystem::path& helper, std::string_view command,
                     const std::optional<std::string>& request, const std::atomic<bool>& abandon,
                     const std::atomic<bool>& stop, const LineSink& sink, const World& world = {});

// Takes each event of a run, in order, on the run's thread.
using Sink = std::function<void(protocol::HelperEvent event)>;

// run_lines with each line read as its event, and the marker of output that
// broke a limit given as one `Unreadable`.
RunOutcome run(const std::filesystem::path& helper, std::string_view command, const std::optional<std::string>& request,
               const std::atomic<bool>& abandon, const std::atomic<bool>& stop, const Sink& sink,
               const World& world = {});

}  // namespace zorvik::desktop::helper
