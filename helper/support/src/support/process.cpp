#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fs.hpp"
#include "platform/spawn.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace platform = zorvik_core::platform;

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr int kReadsPerTurn = 4;
constexpr int kTurnMs = 10;
constexpr double kPipeGrace = 0.5;
constexpr double kTermGrace = 0.5;
constexpr double kKillGrace = 1.0;

[[noreturn]] void throwErrno(int err) {
  throw std::system_error(err, std::generic_category());
}

double uptime() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool holdsNul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

struct Capture {
  UniqueFd fd;
  std::string* into = nullptr;
  bool open() const { return fd.valid(); }
};

// Up to four reads of what the pipe holds now. Bytes beyond the limit are
// read and dropped, so the child never stalls on a full pipe.
void drain(Capture& stream, char* buffer) {
  for (int i = 0; i < kReadsPerTurn && stream.open(); ++i) {
    const ssize_t n = ::read(stream.fd.get(), buffer, kReadChunk);
    if (n > 0) {
      std::string& into = *stream.into;
      if (into.size() < kProcessStreamLimit) {
        into.append(buffer, std::min(static_cast<std::size_t>(n), kProcessStreamLimit - into.size()));
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    stream.fd.reset();  // end of file, or a read error
  }
}

// One turn's wait: up to 10 ms, ended early by output on an open stream or
// by the child's end (through its pidfd while it is not collected), so that
// no turn is slept out after the child is done.
void waitTurn(const Capture& out, const Capture& err, int pidfd) {
  std::array<pollfd, 3> fds{};
  nfds_t count = 0;
  for (const Capture* stream : {&out, &err}) {
    if (stream->open()) fds[count++] = pollfd{stream->fd.get(), POLLIN, 0};
  }
  if (pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
  (void)::poll(fds.data(), count, kTurnMs);
}

// Collects a child that outlived its kill signal in the background, at a low
// priority, so that it does not stay a zombie.
void collectLater(pid_t pid) {
  std::thread([pid] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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

  ProcessOutput result;
  platform::SpawnOptions options;
  try {
    options.argv.reserve(arguments.size() + 1);
    options.argv.push_back(executable);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    options.env = std::move(entries);
  } catch (const std::bad_alloc&) {
    throwErrno(ENOMEM);
  }
  if (workingDirectory) options.cwd = *workingDirectory;
  // The child reads the helper's input, when the helper has one.
  options.stdio = {::fcntl(0, F_GETFD) >= 0 ? platform::ChildStream::from(0) : platform::ChildStream::inherit(),
                   platform::ChildStream::pipe(), platform::ChildStream::pipe()};
  auto spawned = platform::spawn(options);
  if (!spawned) throwErrno(spawned.error());
  const pid_t pid = spawned->pid;
  for (const UniqueFd* end : {&spawned->out, &spawned->err}) {
    const int flags = ::fcntl(end->get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(end->get(), F_SETFL, flags | O_NONBLOCK);
  }
  const double deadline = uptime() + timeout;
  // Readable once the child has ended. The child is not collected yet, so
  // its process id cannot have been reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Capture out{std::move(spawned->out), &result.stdout};
  Capture err{std::move(spawned->err), &result.stderr};
  std::vector<char> buffer(kReadChunk);
  bool collected = false;
  int waitStatus = 0;
  double collectedAt = 0;
  double termAt = 0;
  double killAt = 0;
  bool termSent = false;
  bool killSent = false;
  for (;;) {
    drain(out, buffer.data());
    drain(err, buffer.data());
    if (!collected) {
      const pid_t reaped = ::waitpid(pid, &waitStatus, WNOHANG);
      if (reaped == pid) {
        collected = true;
        collectedAt = uptime();
        pidfd.reset();
      } else if (reaped < 0 && errno != EINTR) {
        throw LumbraFailure("PROCESS_UNKNOWN", "Child process completion could not be confirmed.", false, true);
      }
    }
    const double now = uptime();
    if (collected) {
      if (!out.open() && !err.open()) break;
      if (now - collectedAt >= kPipeGrace) {
        result.timedOut = true;
        break;
      }
    } else if (!termSent) {
      if (now >= deadline) {
        ::kill(pid, SIGTERM);
        termSent = true;
        termAt = now;
        result.timedOut = true;
      }
    } else if (!killSent) {
      if (now - termAt >= kTermGrace) {
        ::kill(pid, SIGKILL);
        killSent = true;
        killAt = now;
      }
    } else if (now - killAt >= kKillGrace) {
      collectLater(pid);
      throw LumbraFailure("PROCESS_TIMEOUT", "Child termination could not be confirmed after timeout.", false, true);
    }
    waitTurn(out, err, pidfd.get());
  }

  if (result.timedOut) {
    result.status = 1;
  } else if (WIFEXITED(waitStatus)) {
    result.status = WEXITSTATUS(waitStatus);
  } else {
    result.status = WTERMSIG(waitStatus);
  }
  return result;
}

}  // namespace zorvik::lumbra
