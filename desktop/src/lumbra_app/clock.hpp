#pragma once
// The one clock the app reads: every time it shows and every wait it makes
// go through it, so that tests can set the time and run waits fast.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zorvik::desktop {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in seconds; 0 when the clock reads before 1970.
  virtual std::int64_t unix_seconds() const = 0;
  // Waits `d` (or less, on a fast clock).
  virtual void sleep_for(std::chrono::milliseconds d) const = 0;
  // A reading that only moves forwards, for time limits and pauses.
  virtual std::chrono::milliseconds monotonic() const = 0;
};

// The system's clock, shared by every caller.
std::shared_ptr<const Clock> system_clock();

// A clock that stands still until told, and whose waits only move it on.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now) : now_ms_(now * 1000) {}
  std::int64_t unix_seconds() const override { return now_ms_.load() / 1000; }
  void sleep_for(std::chrono::milliseconds d) const override { now_ms_ += d.count(); }
  std::chrono::milliseconds monotonic() const override { return std::chrono::milliseconds(now_ms_.load()); }
  void set(std::int64_t now) { now_ms_ = now * 1000; }

 private:
  mutable std::atomic<std::int64_t> now_ms_;
};

}  // namespace zorvik::desktop
