#include "lumbra_share/worker_croc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <system_error>

#include "common/text.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"
#include "platform/tool_runner.hpp"
#include "worker_start/worker_start.hpp"

namespace lumbra_share {

using Clock = std::chrono::steady_clock;

namespace os::imp {
namespace {

// Serves the listener until `wake` closes: a connection that delivers
// "cancel\n" (a silent one is dropped after a second, so it cannot hold up a
// later cancel) sets `cancelled` and kills the running croc's group.
void serve(int listener, int wake, const std::shared_ptr<ControlState>& control) {
  for (;;) {
    pollfd ready[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    const auto cancel = worker_start::take_cancel(listener, 1s);
    if (!cancel || !*cancel) continue;
    control->cancelled = true;
    if (const pid_t pid = control->pid; pid > 0) ::kill(-pid, SIGKILL);
  }
}

}  // namespace

Served& Served::operator=(Served&& other) noexcept {
  if (this != &other) {
    stop();
    path_ = std::move(other.path_);
    wake_ = std::move(other.wake_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Served::~Served() {
  stop();
}

void Served::stop() {
  if (thread_.joinable()) {
    wake_.reset();
    thread_.join();
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

Reply<Served> serve_control(const fs::path& root, std::string_view share_id, std::shared_ptr<ControlState> control) {
  constexpr std::string_view kUnavailable = "Share control unavailable.";
  auto path = control_path(root, share_id);
  if (!path) return denied(kUnavailable);
  auto listener = worker_start::listen_control(*path);
  if (!listener) return denied(kUnavailable);
  Served served;
  served.path_ = *path;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return denied(kUnavailable);
  zorvik::UniqueFd wake_read(pipe_fds[0]);
  served.wake_.reset(pipe_fds[1]);
  try {
    served.thread_ = std::thread([listener = std::move(*listener), wake = std::move(wake_read),
                                  control = std::move(control)] { serve(listener.get(), wake.get(), control); });
  } catch (const std::system_error&) {
    return denied("failed to spawn thread");
  }
  return served;
}

std::optional<std::uint64_t> parse_counters(std::string_view output) {
  const auto line_end = output.find('\n');
  if (zorvik::trim(output.substr(0, line_end)) != ",bytes_in,bytes_out,") return std::nullopt;
  std::uint64_t total = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t at = line_end; at != std::string_view::npos && at < output.size();) {
    const std::size_t start = at + 1;
    at = output.find('\n', start);
    const std::string_view line = zorvik::trim(output.substr(start, at == std::string_view::npos ? at : at - start));
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const auto comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string_view::npos ? comma : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (fields.size() < 3) return std::nullopt;
    for (std::size_t i = 1; i <= 2; ++i) {
      std::string_view number = zorvik::trim(fields[i]);
      if (number.starts_with('+')) number.remove_prefix(1);
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
      total = value > kMax - total ? kMax : total + value;
    }
  }
  return total;
}

std::optional<std::uint64_t> io_bytes(pid_t pid) {
  auto nettop = zorvik_core::platform::host_tools::tool("nettop");
  nettop.limit = 20s;
  auto run = zorvik_core::platform::run_tool_captured(
      nettop, {"-P", "-L1", "-x", "-J", "bytes_in,bytes_out", "-p", std::to_string(pid)});
  if (!run || run->timed_out) return std::nullopt;
  return parse_counters(std::string_view(run->out).substr(0, 65536));
}

}  // namespace os::imp

namespace shares {
namespace {

// Waits `total` in steps of `step`; false as soon as `cancelled` is set.
bool wait_uncancelled(const ControlState& control, milliseconds total, milliseconds step) {
  const auto until = Clock::now() + total;
  for (;;) {
    if (control.cancelled) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
  }
}

enum class LaunchEnd { ExitedOk, ExitedFailed, NoStart, Stalled, Stopped, Cancelled, TooLong };

constexpr std::uint64_t kProgressStep = 65536;
constexpr std::uint64_t kStarted = 1048576;

}  // namespace

Meter::Meter(pid_t pid, milliseconds every) : slot_(std::make_shared<Slot>()) {
  std::thread([slot = slot_, pid, every] {
    while (!slot->stop) {
      auto reading = os::imp::io_bytes(pid);
      {
        std::lock_guard lock(slot->mutex);
        slot->reading = reading;
      }
      const auto until = Clock::now() + every;
      while (!slot->stop && Clock::now() < until) std::this_thread::sleep_for(std::min<milliseconds>(every, 50ms));
    }
  }).detach();
}

Meter::~Meter() {
  stop();
}

std::optional<std::uint64_t> Meter::latest() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->reading;
}

void Meter::stop() {
  slot_->stop = true;
}

bool Progress::observe(std::uint64_t reading) {
  bool counted_now = false;
  if (!baseline || reading < *baseline) {
    baseline = reading;
  } else if (reading - *baseline >= kProgressStep) {
    const std::uint64_t grown = reading - *baseline;
    counted = grown > std::numeric_limits<std::uint64_t>::max() - counted ? std::numeric_limits<std::uint64_t>::max()
                                                                          : counted + grown;
    baseline = reading;
    counted_now = true;
  }
  if (counted >= kStarted) started = true;
  return counted_now;
}

std::string rotated_code(std::string_view code) {
  if (code.size() <= 5) return std::string(code);
  return std::string(code.substr(5)) + std::string(code.substr(0, 5));
}

CrocOutcome run_croc(ControlState& control, const fs::path& croc, const fs::path& home, const Environment& environment,
                     const std::vector<std::string>& arguments, const Check& check, Clock::time_point deadline,
                     const Timing& timing) {
  using Kind = CrocOutcome::Kind;
  const CrocOutcome cancelled{Kind::Cancelled, {}};
  const auto objection = [&]() -> std::optional<std::string> { return check ? check() : std::nullopt; };
  Environment env = environment;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      if (!wait_uncancelled(control, timing.retry_wait, timing.cancel_poll)) return cancelled;
      for (auto& [name, value] : env)
        if (name == "CROC_SECRET") value = rotated_code(value);
    }
    const auto window_end = Clock::now() + (attempt == 1 ? timing.start_window_first : timing.start_window_retry);
    if (control.cancelled) return cancelled;
    Progress progress;
    for (;;) {
      // croc runs in a process group of its own, in `home`, with only `env`
      // and the null device for its standard streams. It is reaped only
      // once its pid is no longer published, so that its process group id
      // stays taken while the control server may still signal it; whatever
      // ended the launch, croc's whole group ends with it (croc may have
      // exited by itself, or been killed from elsewhere, and left a child
      // running).
      namespace platform = zorvik_core::platform;
      platform::ToolRunner runner;
      runner.env.emplace();
      for (const auto& [name, value] : env) runner.env->push_back(name + "=" + value);
      runner.cwd = home;
      runner.output = runner.error = platform::ChildStream::null();
      runner.kill_group_on_exit = true;
      runner.turn = timing.turn;
      std::optional<Meter> meter;
      auto last_progress = Clock::now(), last_check = last_progress;
      std::string stop_message;
      std::optional<LaunchEnd> end;
      progress.relaunched();
      runner.on_started = [&](pid_t pid) {
        meter.emplace(pid, timing.meter_every);
        control.pid = pid;
        last_progress = last_check = Clock::now();
      };
      runner.before_reap = [&] {
        if (meter) meter->stop();
        control.pid = 0;
      };
      runner.on_turn = [&] {
        if (end) return true;
        const auto now = Clock::now();
        if (control.cancelled) {
          end = LaunchEnd::Cancelled;
        } else if (now >= deadline) {
          end = control.cancelled ? LaunchEnd::Cancelled : LaunchEnd::TooLong;
        } else {
          if (const auto reading = meter->latest(); reading && progress.observe(*reading)) last_progress = now;
          const bool started = progress.started;
          if (!started && now >= window_end) {
            end = LaunchEnd::NoStart;
          } else if (started && now - last_progress >= timing.stall) {
            end = LaunchEnd::Stalled;
          } else if (now - last_check >= timing.check_every) {
            last_check = now;
            if (auto message = objection()) {
              stop_message = std::move(*message);
              end = LaunchEnd::Stopped;
            }
          }
        }
        return end.has_value();
      };
      std::vector<std::string> argv{croc.native()};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      const auto ran = runner.run(argv);
      if (!ran && ran.error().stage == platform::ToolRunError::Stage::start)
        return {Kind::Failed, "croc could not be started."};
      control.pid = 0;
      if (!end) {
        // A cancel kills croc's group from the control server: its end is
        // the cancel's.
        if (control.cancelled)
          end = LaunchEnd::Cancelled;
        else
          end = ran && ran->exit_code() == 0 ? LaunchEnd::ExitedOk : LaunchEnd::ExitedFailed;
      }

      switch (*end) {
        case LaunchEnd::ExitedOk:
          return {Kind::Done, {}};
        case LaunchEnd::Cancelled:
          return cancelled;
        case LaunchEnd::TooLong:
          return {Kind::Failed, std::string(kTooLong)};
        case LaunchEnd::Stopped:
          return {Kind::Stopped, std::move(stop_message)};
        default:
          break;
      }
      const bool started = progress.started;
      if (*end == LaunchEnd::ExitedFailed && !started && Clock::now() < window_end) {
        // The other side is not there yet: croc gave up early; try again.
        if (auto message = objection()) return {Kind::Stopped, std::move(*message)};
        if (!wait_uncancelled(control, timing.relaunch_wait, timing.cancel_poll)) return cancelled;
        continue;
      }
      if (!started && attempt == 1) return {Kind::Failed, std::string(kNoStart)};
      // Stalled, failed after it started, or attempt 2 never started.
      if (auto message = objection()) return {Kind::Stopped, std::move(*message)};
      if (attempt == 2) return {Kind::Failed, std::string(kStopped)};
      break;
    }
  }
  return {Kind::Failed, std::string(kStopped)};
}

}  // namespace shares
}  // namespace lumbra_share
