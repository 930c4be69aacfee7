#pragma once
// The refresh channel: any part of the app asks the status watcher for its
// next turn now. Messages count: several sent during one turn give that
// many quick turns.

#include <chrono>
#include <cstddef>
#include <mutex>

#include "lumbra_app/clock.hpp"

namespace zorvik::desktop {

class RefreshChannel {
 public:
  void send();
  // Takes one message, or waits up to `d` on `clock` for one: true when a
  // message ended the wait. The clock is slept in slices of at most
  // kSlice, so a message sent meanwhile is seen within one slice.
  bool wait(const Clock& clock, std::chrono::milliseconds d);
  // Messages not taken yet.
  std::size_t pending() const;

  static constexpr std::chrono::milliseconds kSlice{50};

 private:
  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
};

}  // namespace zorvik::desktop
