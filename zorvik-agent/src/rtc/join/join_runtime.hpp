#pragma once
// The runtime every room operation of the screen sessions runs on: a Boost.Asio
// pool of threads named "rtc-join", and a blocking pool beside it for the
// work that sleeps or waits on sockets (the first-frame wait, the frame
// pumps, the room event task, a room's close). Tasks are cancellable: a task
// cancelled before it starts never runs; one already running sees the
// cancellation through its token and ends at its next check.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace zorvik_agent::rtc_join {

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

class JoinRuntime {
 public:
  virtual ~JoinRuntime() = default;

  // Runs `fn` on one of the runtime's threads.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn(token)` on the blocking pool; not at all when cancelled first.
  virtual TaskHandle spawn_blocking(std::function<void(const CancelToken&)> fn) = 0;

  // Runs `fn` on the runtime and waits for its result on the calling thread.
  template <class F>
  auto block_on(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
};

// JOIN_RUNTIME, built on first use; a failure to build it ends the process.
JoinRuntime& join_runtime();

}  // namespace zorvik_agent::rtc_join
