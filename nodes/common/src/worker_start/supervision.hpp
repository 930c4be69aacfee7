#pragma once
// The worker programs' supervision of a running command: a ToolRunner runs
// it to its end while every turn serves the control socket (a "cancel\n"
// request cancels), runs the worker's own checks and rewrites its status
// record. Each worker keeps its own checks, records and texts; an error of
// any of them ends the run with the command's group killed.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tool_runner.hpp"
#include "worker_start/worker_start.hpp"

namespace worker_start {

// Thrown by a runner's start hook when the command turns out not to have
// started (its run then ends as a start failure).
struct NotStarted {};

template <class Error>
struct Supervision {
  using Clock = std::chrono::steady_clock;

  int listener = -1;  // the control socket's listener
  // A silent control connection costs a turn at most this.
  std::chrono::milliseconds request_wait{50};
  // The turn's pace, and how long output may stay open after the end.
  std::chrono::milliseconds turn{100};
  std::chrono::milliseconds reader_wait{1000};
  // The error of a control connection that cannot be served, or of a hook's
  // thread that cannot start.
  Error (*io_error)() = nullptr;
  // While nothing is cancelled, each turn: true cancels as a request would.
  std::function<bool()> check;
  // At the first cancel: true starts the runner's stop, false leaves the
  // stop to the worker.
  std::function<bool()> on_cancel;
  // Each turn after the requests and the check, with the cancel's time: the
  // worker's status record while the command runs.
  std::function<std::expected<void, Error>(const std::optional<Clock::time_point>& cancel_at)> each_turn;
  // Before an error leaves the run, which then kills the program's group:
  // where that kill does not reach all of it, the worker ends it here.
  std::function<void()> before_break;
};

// How a supervised run ended.
struct Supervised {
  bool started = false;  // false: the command could not start; nothing of it runs
  zorvik_core::platform::ToolOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> cancel_at;
};

// Runs argv through `runner` (its start, outputs and stop as the worker set
// them; its turn and reader bound set here) under `supervision`. An error:
// the wait for the command failed, or a hook's.
template <class Error>
std::expected<Supervised, Error> supervise(zorvik_core::platform::ToolRunner runner,
                                           const std::vector<std::string>& argv,
                                           const Supervision<Error>& supervision) {
  using Clock = std::chrono::steady_clock;
  namespace platform = zorvik_core::platform;
  struct Broke {
    Error error;
  };
  Supervised end;
  auto break_off = [&](Error error) {
    if (supervision.before_break) supervision.before_break();
    throw Broke{std::move(error)};
  };
  runner.turn = supervision.turn;
  runner.reader_bound = supervision.reader_wait;
  runner.on_turn = [&] {
    auto requests = take_cancel(supervision.listener, supervision.request_wait);
    if (!requests) break_off(supervision.io_error());
    bool cancel = *requests;
    if (!cancel && !end.cancel_at && supervision.check) cancel = supervision.check();
    bool stop = false;
    if (cancel && !end.cancel_at) {
      end.cancel_at = Clock::now();
      stop = !supervision.on_cancel || supervision.on_cancel();
    }
    if (supervision.each_turn) {
      if (auto written = supervision.each_turn(end.cancel_at); !written) break_off(std::move(written).error());
    }
    return stop;
  };
  std::expected<platform::ToolOutcome, platform::ToolRunError> ran;
  try {
    ran = runner.run(argv);
  } catch (const NotStarted&) {
    return end;
  } catch (Broke& broke) {
    return std::unexpected(std::move(broke.error));
  } catch (const std::system_error&) {
    return std::unexpected(supervision.io_error());
  }
  if (!ran) {
    if (ran.error().stage == platform::ToolRunError::Stage::start) return end;
    return std::unexpected(supervision.io_error());
  }
  end.started = true;
  end.outcome = std::move(*ran);
  return end;
}

}  // namespace worker_start
