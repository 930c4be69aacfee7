#include "common/detached_work.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvik {
namespace {

// Never destroyed: a thread may still leave after the exit has begun (when
// the stop gave up waiting for it).
struct InFlight {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
};

InFlight& in_flight() {
  static auto* state = new InFlight;
  return *state;
}

void leave() {
  auto& state = in_flight();
  std::lock_guard lock(state.mu);
  if (--state.running == 0) state.idle.notify_all();
}

}  // namespace

void spawn_detached_work(std::function<void()> work) {
  {
    std::lock_guard lock(in_flight().mu);
    ++in_flight().running;
  }
  try {
    std::thread([work = std::move(work)] {
      struct Leave {
        ~Leave() { leave(); }
      } on_return;
      work();
    }).detach();
  } catch (...) {
    leave();
    throw;
  }
}

void wait_for_detached_work() {
  auto& state = in_flight();
  std::unique_lock lock(state.mu);
  state.idle.wait(lock, [&] { return state.running == 0; });
}

}  // namespace zorvik
