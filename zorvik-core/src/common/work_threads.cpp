#include "common/work_threads.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

// Never destroyed: the exit must not race a thread that is still ending.
struct WorkThreads {
  std::mutex mu;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread::id> ended;  // their work returned; join soon

  // Under `mu`: the threads whose work has returned, out of the map.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (auto id : ended) {
      if (auto it = running.find(id); it != running.end()) {
        out.push_back(std::move(it->second));
        running.erase(it);
      }
    }
    ended.clear();
    return out;
  }
};

WorkThreads& work_threads() {
  static auto* threads = new WorkThreads;
  return *threads;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

void spawn_work_thread(std::function<void()> work) {
  auto& state = work_threads();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state.mu);
    finished = state.take_ended();
    // Started under the lock, so that its entry exists before it can end.
    std::thread thread([work = std::move(work)]() mutable {
      {
        // The work and all its captures are gone before the thread says so.
        auto run = std::move(work);
        run();
      }
      auto& s = work_threads();
      std::lock_guard done(s.mu);
      s.ended.push_back(std::this_thread::get_id());
    });
    const auto id = thread.get_id();
    state.running.emplace(id, std::move(thread));
  }
  join_all(finished);
}

void join_work_threads() {
  auto& state = work_threads();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(state.mu);
      if (state.running.empty()) return;
      state.ended.clear();
      for (auto& [id, t] : state.running) threads.push_back(std::move(t));
      state.running.clear();
    }
    join_all(threads);
  }
}

}  // namespace zorvik
