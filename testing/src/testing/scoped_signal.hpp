#pragma once
// A signal's disposition set for a test's lifetime and restored after it;
// the children the test starts meanwhile inherit it.

#include <signal.h>

namespace zorvik::testing {

class ScopedSignal {
 public:
  ScopedSignal(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(sig, &action, &saved_);
  }
  ~ScopedSignal() { ::sigaction(sig_, &saved_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int sig_;
  struct sigaction saved_ {};
};

}  // namespace zorvik::testing
