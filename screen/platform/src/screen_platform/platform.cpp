#include "screen_platform/platform.hpp"

#include <chrono>

namespace zorvik::screen {

namespace {
class SystemClock final : public ScreenClock {
 public:
  std::int64_t now() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

std::shared_ptr<ScreenClock> systemScreenClock() {
  return std::make_shared<SystemClock>();
}

}  // namespace zorvik::screen
