#pragma once
// The runtime every room operation of the screen sessions runs on: a Boost.Asio
// pool of threads named "rtc-join", and a blocking pool beside it for the
// work that sleeps or waits on sockets (the first-frame wait, the frame
// pumps, the room event task, a room's close). Tasks are cancellable: a task
// cancelled before it starts never runs; one already running sees the
// cancellation through its token and ends at its next check. Every thread
// is the runtime's own and is joined when it stops.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "common/error.hpp"

namespace zorvik_agent::rtc::join {

// What a task sees of its own cancellation.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }
  void cancel() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The handle of one spawned task. Dropping it leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(CancelToken token, std::shared_future<void> done) : token_(std::move(token)), done_(std::move(done)) {}
  void cancel() const { token_.cancel(); }
  bool finished() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the task to end; true when it did within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const {
    return !done_.valid() || done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  CancelToken token_;
  std::shared_future<void> done_;
};

// Owned by the join service: its threads start with `start` and are all
// joined by `stop` (or the destructor).
class JoinRuntime {
 public:
  JoinRuntime();
  ~JoinRuntime();
  JoinRuntime(const JoinRuntime&) = delete;
  JoinRuntime& operator=(const JoinRuntime&) = delete;

  // Starts the pool's threads; fails when one cannot be started.
  zorvik::Status start();
  // Waits for every blocking task, started meanwhile ones included, then
  // ends the pool and joins its threads. A task that never ends holds the
  // stop: every task here ends on its cancellation or within its own limit.
  void stop();

  // Runs `fn` on one of the runtime's threads; on the caller's own thread
  // while the pool is not running (before start, after stop).
  void post(std::function<void()> fn);
  // Runs `fn(token)` on the blocking pool; not at all when cancelled first.
  TaskHandle spawn_blocking(std::function<void(const CancelToken&)> fn);

  // Runs `fn` on the runtime and waits for its result on the calling thread.
  template <class F>
  auto block_on(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace zorvik_agent::rtc::join
