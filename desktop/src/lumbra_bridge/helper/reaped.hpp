#pragma once
// The owned child of one helper run, held as a pidfd. Its end is read
// through the pidfd, and signals go through it only while the child is not
// reaped, so a reused process id is never signalled. Destroying it kills a
// child still running (SIGKILL) and reaps it, whichever way a run ends.

#include <sys/types.h>

#include <optional>

#include "common/fs.hpp"
#include "lumbra_bridge/helper/run.hpp"

namespace zorvik::desktop::helper {

class Reaped {
 public:
  // Takes the child `pid`, not yet waited for.
  explicit Reaped(pid_t pid);
  ~Reaped();
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;

  // Whether its pidfd could be opened; without one the child was killed and
  // reaped already.
  bool watched() const { return pidfd_.valid(); }
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return status_.has_value(); }
  // Sends `signal` unless the child was reaped.
  void signal(int signal) const;
  // Reaps the child if it has ended; false when that could not be asked.
  bool try_reap();
  // Failed for a child ended by a signal, else Exited with its status.
  RunOutcome outcome() const;

 private:
  pid_t pid_;
  zorvik::UniqueFd pidfd_;
  std::optional<int> status_;  // the wait status once reaped
};

}  // namespace zorvik::desktop::helper
