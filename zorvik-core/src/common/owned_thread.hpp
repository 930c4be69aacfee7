#pragma once
// Ending a thread that a component owns.

#include <thread>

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

}  // namespace zorvik
