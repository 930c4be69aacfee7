#pragma once
// Ending a thread that a component owns.

#include <mutex>
#include <thread>
#include <utility>

namespace zorvik {

// Asks `t` to stop through its token and waits for it. On `t` itself (a
// handler that stops its own component) there is nothing to wait for: the
// thread ends once the handler returns, and it comes back for the owner to
// keep and join later.
[[nodiscard]] inline std::jthread stop_and_join(std::jthread t) {
  if (!t.joinable()) return {};
  t.request_stop();
  if (t.get_id() == std::this_thread::get_id()) return t;
  t.join();
  return {};
}

// For an owner being destroyed on the kept thread itself: that thread cannot
// wait for itself, so it is let go and ends on its own.
inline void let_go_if_current(std::jthread& t) {
  if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
}

// Where an owner keeps a thread that was the caller when it stopped it (what
// stop_and_join hands back). The kept thread is joined by the next call from
// another thread, and let go when the owner is destroyed on it.
class KeptThread {
 public:
  KeptThread() = default;
  KeptThread(const KeptThread&) = delete;
  KeptThread& operator=(const KeptThread&) = delete;
  ~KeptThread() { let_go_if_current(thread_); }

  // Keeps `t` (the calling thread, or empty) and joins the thread kept before
  // unless the caller is that thread: it ended once its handler returned.
  void keep(std::jthread t) {
    std::jthread earlier;
    {
      std::lock_guard lock(mu_);
      if (t.joinable())
        earlier = std::exchange(thread_, std::move(t));
      else if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        earlier = std::move(thread_);
    }
    if (earlier.joinable()) earlier.join();
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace zorvik
