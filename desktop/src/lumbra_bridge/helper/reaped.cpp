#include "lumbra_bridge/helper/reaped.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::desktop::helper {

namespace {

// waitid's P_PIDFD, which the C library's headers do not name yet.
constexpr auto kByPidfd = static_cast<idtype_t>(3);

// The wait status of `info` as waitpid would give it.
int wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status & 0xff, 0);
  return info.si_status & 0x7f;
}

}  // namespace

Reaped::Reaped(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  if (pidfd_.valid()) return;
  // Not waited for yet, so the id is still this child's.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

Reaped::~Reaped() {
  if (status_ || !pidfd_.valid()) return;
  signal(SIGKILL);
  siginfo_t info{};
  while (::waitid(kByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

void Reaped::signal(int signal) const {
  if (status_ || !pidfd_.valid()) return;
  (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
}

bool Reaped::try_reap() {
  if (status_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(kByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return false;
  }
  if (info.si_pid != 0) status_ = wait_status(info);
  return true;
}

RunOutcome Reaped::outcome() const {
  if (!status_ || !WIFEXITED(*status_)) return RunOutcome::failed();
  return RunOutcome::exited(WEXITSTATUS(*status_));
}

}  // namespace zorvik::desktop::helper
