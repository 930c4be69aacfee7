#pragma once
// Running croc for one share: the control state the control server and the
// supervisor share, the control server itself, croc's byte counters read
// with nettop, the progress meter, and the supervisor with its attempts,
// start windows, stall detection, periodic check and time limit.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "lumbra_share/store.hpp"

namespace lumbra_share {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The supervisor's durations in one place (tests run with shorter ones).
struct Timing {
  milliseconds start_window_first = 1800s;  // attempt 1 must start moving bytes within this
  milliseconds start_window_retry = 180s;   // attempt 2
  milliseconds stall = 60s;                 // a started transfer without progress this long stalled
  milliseconds relaunch_wait = 10s;         // before croc is started again after an early exit
  milliseconds retry_wait = 20s;            // before attempt 2
  milliseconds check_every = 10s;           // how often the check runs while croc runs
  milliseconds transfer_limit = 43200s;     // the whole transfer, digest included
  milliseconds turn = 200ms;                // supervisor cadence
  milliseconds cancel_poll = 100ms;         // cancel checks during waits
  milliseconds meter_every = 1s;            // one byte-counter reading per this
};
inline constexpr Timing kTiming{};

// Shared by the control server and the supervisor.
struct ControlState {
  std::atomic<pid_t> pid{0};  // the running croc, 0 when none
  std::atomic<bool> cancelled{false};
};

namespace os::imp {

// The running control server; stops it and removes the socket file when it
// goes.
class Served {
 public:
  Served() = default;
  Served(Served&&) noexcept = default;
  Served& operator=(Served&&) noexcept;
  ~Served();

 private:
  friend Reply<Served> serve_control(const fs::path&, std::string_view, std::shared_ptr<ControlState>);
  void stop();
  fs::path path_;
  zorvik::UniqueFd wake_;  // closing this write end stops the thread
  std::thread thread_;
};

// Binds the share's control socket (mode 0600) and serves it: a connection
// that sends "cancel\n" within 1 s sets `cancelled` and kills the running
// croc's process group. Nothing is ever written back. Code 4 "Share control
// unavailable." when the socket cannot be bound; "failed to spawn thread"
// when the server thread cannot start.
Reply<Served> serve_control(const fs::path& root, std::string_view share_id, std::shared_ptr<ControlState> control);

// The sum of bytes in and out over the lines of `nettop -P -L1 -x -J
// bytes_in,bytes_out` output; none unless the header and every line are as
// expected.
std::optional<std::uint64_t> parse_counters(std::string_view output);

// One reading of `pid`'s network byte counters through nettop.
std::optional<std::uint64_t> io_bytes(pid_t pid);

}  // namespace os::imp

namespace shares {

// The progress meter of one croc process: a thread taking one reading every
// `every` until stopped. The thread keeps the shared slot alive on its own,
// so stopping never waits for a reading in progress.
class Meter {
 public:
  Meter(pid_t pid, milliseconds every);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  std::optional<std::uint64_t> latest() const;
  void stop();

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<std::uint64_t> reading;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Slot> slot_;
};

// Counted progress of one attempt from croc's byte counter readings: the
// first reading of a launch, and any lower one, is only a baseline; growth
// of at least 64 KiB over the baseline counts and becomes the new baseline.
// The attempt has started once 1 MiB counted.
struct Progress {
  std::optional<std::uint64_t> baseline;
  std::uint64_t counted = 0;
  bool started = false;
  // Takes a reading; true when it counted as progress.
  bool observe(std::uint64_t reading);
  // A new launch: its first reading is a baseline again.
  void relaunched() { baseline.reset(); }
};

// The code both ends use for the second attempt: from the sixth character
// on, then the first five; a code of at most five characters stays.
std::string rotated_code(std::string_view code);

struct CrocOutcome {
  enum class Kind { Cancelled, Stopped, Failed, Done };
  Kind kind = Kind::Failed;
  std::string message;  // Stopped and Failed
};

// croc's environment, in order; CROC_SECRET is replaced on the retry.
using Environment = std::vector<std::pair<std::string, std::string>>;
// Called while croc runs; a message stops the transfer.
using Check = std::function<std::optional<std::string>()>;

inline constexpr std::string_view kNoStart =
    "The other computer did not start the transfer. It may be offline or unreachable.";
inline constexpr std::string_view kStopped =
    "The transfer stopped. The other computer may be offline or unreachable; share it again to resume from what "
    "arrived.";
inline constexpr std::string_view kTooLong = "The share took longer than 12 hours.";

// Runs croc from `croc` with `arguments` in `home` until it succeeds, is
// cancelled, stopped by `check`, gives up or reaches `deadline`.
CrocOutcome run_croc(ControlState& control, const fs::path& croc, const fs::path& home, const Environment& environment,
                     const std::vector<std::string>& arguments, const Check& check,
                     std::chrono::steady_clock::time_point deadline, const Timing& timing = kTiming);

}  // namespace shares
}  // namespace lumbra_share
