#include "agent/shutdown_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"

namespace zorvik_agent {
namespace {

// The signal handler only writes a byte; the "ctrl-c" thread does the rest.
int g_interrupt_pipe[2] = {-1, -1};
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_interrupt_pending{false};

void on_sigint(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(g_interrupt_pipe[1], &byte, 1);
  errno = saved;
}

void interrupt_thread() {
  pthread_setname_np(pthread_self(), "ctrl-c");
  for (;;) {
    char byte;
    ssize_t n = ::read(g_interrupt_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (g_interrupts.fetch_add(1) != 0) {
      zorvik::log::write_bare_line("forced exit");
      std::_Exit(kInterruptedExit);
    }
    zorvik::log::write_bare_line("shutting down (up to " + std::to_string(kShutdownWatchdogSeconds) +
                                 "s)… press Ctrl-C again to exit now");
    g_interrupt_pending.store(true);
  }
}

}  // namespace

zorvik::Status install_interrupt_handler() {
  static std::once_flag once;
  static zorvik::Status installed;
  std::call_once(once, [] {
    if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
      installed = zorvik::fail(zorvik::Error::from_errno("install interrupt handler", errno));
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) {
      installed = zorvik::fail(zorvik::Error::from_errno("install interrupt handler", errno));
      return;
    }
    // Detached: it answers SIGINT for the whole life of the process, and its
    // forced exit must work while the main thread is stuck in a stop.
    std::thread(interrupt_thread).detach();
  });
  return installed;
}

bool take_interrupt_request() {
  return g_interrupt_pending.exchange(false);
}

void start_shutdown_watchdog() {
  // Detached: it must be able to end the process while the main thread is
  // stuck in a stop, so nothing may wait for it; exit ends it otherwise.
  std::thread([] {
    (void)pthread_setname_np(pthread_self(), "zorvik-watchdog");
    std::this_thread::sleep_for(std::chrono::seconds(kShutdownWatchdogSeconds));
    zorvik::log::write_bare_line("shutdown still running after " + std::to_string(kShutdownWatchdogSeconds) +
                                 "s — exiting anyway");
    std::_Exit(kInterruptedExit);
  }).detach();
}

}  // namespace zorvik_agent
