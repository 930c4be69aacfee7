#pragma once
// Waiting in tests for something another thread or process does: poll the
// condition until it holds, so a test takes as long as the event and no
// longer. The limit only bounds a hang.

#include <chrono>
#include <functional>
#include <thread>

namespace zorvik::testing {

// Polls `condition` every 10 ms until it holds or `limit` passed; checks once
// more at the deadline so a slow last step still counts.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace zorvik::testing
