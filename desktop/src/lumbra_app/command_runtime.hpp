#pragma once
// The runtime the page's commands run on: a few worker threads for the
// commands that answer later, and a blocking pool beside them for the work
// that waits on a helper, a dialog or a pause, so that a slow job holds up
// only its own command. The app owns it and shuts it down before anything
// its tasks use goes away.

#include <cstddef>
#include <functional>
#include <memory>

namespace zorvik::desktop {

class CommandRuntime {
 public:
  // At most `workers` worker threads and `blocking` threads in the
  // blocking pool, each started when work finds no idle one.
  explicit CommandRuntime(std::size_t workers = 4, std::size_t blocking = 32);
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // Queues `task` for a worker; false once shut down, when `task` is
  // dropped unrun (destroyed before this returns).
  bool spawn(std::function<void()> task);
  // The same on the blocking pool.
  bool spawn_blocking(std::function<void()> job);
  // Refuses new work, drops what is queued (destroying it, which answers
  // its commands) and waits for the work in hand. Safe to call twice.
  void shutdown();

 private:
  class Pool;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace zorvik::desktop
