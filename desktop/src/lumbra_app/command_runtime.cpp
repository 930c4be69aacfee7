#include "lumbra_app/command_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/workers.hpp"

namespace zorvik::desktop {

// Threads started on demand up to a limit, taking queued work in arrival
// order; the queue has no bound, so a post never waits (the loop's thread
// posts).
class CommandRuntime::Pool {
 public:
  Pool(std::size_t limit, std::string name) : limit_(limit == 0 ? 1 : limit), name_(std::move(name)) {}
  ~Pool() { stop(); }

  bool post(std::function<void()> work) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      work = nullptr;  // dropped here, outside the lock
      return false;
    }
    queue_.push_back(std::move(work));
    if (idle_ < queue_.size() && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // The threads already there take it; with none it waits for stop.
      }
    }
    cv_.notify_one();
    return true;
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
      cv_.notify_all();
    }
    dropped.clear();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a job that ends the runtime itself
      } else {
        t.join();
      }
    }
  }

 private:
  void run() {
    name_this_thread(name_);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const std::exception&) {
        // The work's own replies answer for it when they go.
      } catch (...) {
      }
      work = nullptr;
      lock.lock();
    }
  }

  const std::size_t limit_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

CommandRuntime::CommandRuntime(std::size_t workers, std::size_t blocking)
    : workers_(std::make_unique<Pool>(workers, "lumbra-command")),
      blocking_(std::make_unique<Pool>(blocking, "lumbra-blocking")) {}

CommandRuntime::~CommandRuntime() { shutdown(); }

bool CommandRuntime::spawn(std::function<void()> task) { return workers_->post(std::move(task)); }

bool CommandRuntime::spawn_blocking(std::function<void()> job) { return blocking_->post(std::move(job)); }

void CommandRuntime::shutdown() {
  workers_->stop();
  blocking_->stop();
}

}  // namespace zorvik::desktop
