#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "support/failure.hpp"

namespace zorvik::lumbra {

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

// One pipe for a child's output stream, both ends close-on-exec and above the
// standard descriptors (a helper started with 0, 1 or 2 closed gets those
// numbers back from pipe2), the read end non-blocking.
std::pair<UniqueFd, UniqueFd> processPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno);
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throwErrno(errno);
    end.reset(moved);
  }
  const int flags = ::fcntl(ends[0].get(), F_GETFL);
  if (flags < 0 || ::fcntl(ends[0].get(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno);
  return {std::move(ends[0]), std::move(ends[1])};
}

// The spawn objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool haveActions = false;
  bool haveAttributes = false;

  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) throwErrno(rc);
    haveActions = true;
    if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) throwErrno(rc);
    haveAttributes = true;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (haveAttributes) ::posix_spawnattr_destroy(&attributes);
    if (haveActions) ::posix_spawn_file_actions_destroy(&actions);
  }
};

void check(int rc) {
  if (rc != 0) throwErrno(rc);
}

// Argument and environment vectors as NUL-terminated pointer lists over owned text.
struct CStrings {
  std::vector<std::string> owned;
  std::vector<char*> pointers;

  void finish() {
    pointers.reserve(owned.size() + 1);
    for (auto& text : owned) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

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
  auto [outRead, outWrite] = processPipe();
  auto [errRead, errWrite] = processPipe();

  SpawnSetup setup;
  check(::posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1));
  check(::posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2));
  // A dup2 onto itself clears close-on-exec: the child reads the helper's input.
  if (::fcntl(0, F_GETFD) >= 0) check(::posix_spawn_file_actions_adddup2(&setup.actions, 0, 0));
  if (workingDirectory) check(::posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory->c_str()));
  check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  CStrings argv;
  CStrings envp;
  try {
    argv.owned.reserve(arguments.size() + 1);
    argv.owned.push_back(executable);
    argv.owned.insert(argv.owned.end(), arguments.begin(), arguments.end());
    argv.finish();
    envp.owned.reserve(environment.size());
    for (const auto& [key, value] : environment) envp.owned.push_back(key + "=" + value);
    envp.finish();
  } catch (const std::bad_alloc&) {
    throwErrno(ENOMEM);
  }

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.pointers.data(),
                             envp.pointers.data());
      rc != 0) {
    throwErrno(rc);
  }
  outWrite.reset();
  errWrite.reset();
  const double deadline = uptime() + timeout;
  // Readable once the child has ended. The child is not collected yet, so
  // its process id cannot have been reused.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Capture out{std::move(outRead), &result.stdout};
  Capture err{std::move(errRead), &result.stderr};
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
