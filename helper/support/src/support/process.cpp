#include "support/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <new>
#include <system_error>

#include "platform/spawn.hpp"
#include "platform/tool_runner.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace platform = zorvik_core::platform;

namespace {

constexpr std::chrono::milliseconds kPipeGrace{500};
constexpr std::chrono::milliseconds kTermGrace{500};
constexpr std::chrono::milliseconds kKillGrace{1000};

[[noreturn]] void throwErrno(int err) {
  throw std::system_error(err, std::generic_category());
}

bool holdsNul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The time limit; none where it is too long to ever pass.
std::optional<std::chrono::milliseconds> limitOf(double seconds) {
  const std::chrono::duration<double, std::milli> limit(seconds * 1000);
  if (limit.count() >= static_cast<double>(std::chrono::milliseconds::max().count() / 2)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
}

}  // namespace

ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, double timeout,
                         const std::optional<std::string>& workingDirectory) {
  if (!std::isfinite(timeout) || timeout < 0) throwErrno(EINVAL);
  if (holdsNul(executable) || (workingDirectory && holdsNul(*workingDirectory))) throwErrno(EINVAL);
  for (const auto& argument : arguments) {
    if (holdsNul(argument)) throwErrno(EINVAL);
  }
  for (const auto& [key, value] : environment) {
    if (holdsNul(key) || holdsNul(value)) throwErrno(EINVAL);
  }
  for (const auto& [key, value] : environment) {
    if (key.empty() || key.find('=') != std::string::npos) throwErrno(EINVAL);
  }

  platform::ToolRunner runner;
  std::vector<std::string> argv;
  try {
    argv.reserve(arguments.size() + 1);
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    runner.env = std::move(entries);
  } catch (const std::bad_alloc&) {
    throwErrno(ENOMEM);
  }
  if (workingDirectory) runner.cwd = *workingDirectory;
  // The child reads the helper's input, when the helper has one.
  runner.input = ::fcntl(0, F_GETFD) >= 0 ? platform::ChildStream::from(0) : platform::ChildStream::inherit();
  runner.out_cap = runner.err_cap = {kProcessStreamLimit, platform::OutputCap::Keep::head};
  // The child alone is signalled: SIGTERM at the limit, SIGKILL after a grace.
  runner.own_group = false;
  runner.limit = limitOf(timeout);
  runner.stop_signal = SIGTERM;
  runner.kill_after = kTermGrace;
  runner.kill_confirm = kKillGrace;
  // Output pipes still open after the child has ended (a descendant holds
  // them) end the run as a time-out would.
  runner.reader_bound = kPipeGrace;

  auto run = runner.run(argv);
  if (!run) {
    if (run.error().stage == platform::ToolRunError::Stage::start) throwErrno(run.error().error);
    throw LumbraFailure("PROCESS_UNKNOWN", "Child process completion could not be confirmed.", false, true);
  }
  if (run->unconfirmed) {
    throw LumbraFailure("PROCESS_TIMEOUT", "Child termination could not be confirmed after timeout.", false, true);
  }
  ProcessOutput result;
  result.stdout = std::move(run->out);
  result.stderr = std::move(run->err);
  result.timedOut = run->timed_out || run->output_open;
  if (result.timedOut) {
    result.status = 1;
  } else if (run->exited()) {
    result.status = run->exit_code();
  } else {
    result.status = run->term_signal();
  }
  return result;
}

void runDetached(const std::string& executable, const std::vector<std::string>& arguments) noexcept {
  try {
    if (holdsNul(executable)) return;
    platform::SpawnOptions options;
    options.argv.push_back(executable);
    for (const auto& a : arguments) {
      if (holdsNul(a)) return;
      options.argv.push_back(a);
    }
    // The session is made by the reaped intermediate process, so the program
    // never becomes a session leader that could take a terminal.
    options.new_session = true;
    const auto null = platform::ChildStream::null();
    options.stdio = {null, null, null};
    options.detach = true;
    (void)platform::spawn(options);
  } catch (...) {
  }
}

}  // namespace zorvik::lumbra
