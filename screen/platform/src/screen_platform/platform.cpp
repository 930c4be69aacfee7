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

std::string pasteboardFileURL(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::shared_ptr<ScreenClock> systemScreenClock() {
  return std::make_shared<SystemClock>();
}

}  // namespace zorvik::screen
