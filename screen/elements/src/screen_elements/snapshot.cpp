#include "screen_elements/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zorvik::screen {

ScreenSnapshot::ScreenSnapshot(std::string id_, std::string generation_, ScreenDisplay display_, std::int64_t width_,
                               std::int64_t height_, CaptureRect window_, ScreenElementRef root_)
    : id(std::move(id_)),
      generation(std::move(generation_)),
      display(std::move(display_)),
      width(width_),
      height(height_),
      window(window_),
      root(std::move(root_)),
      signature(root ? signatureOf(*root) : std::string()) {}

std::string ScreenSnapshot::signatureOf(ScreenElement& root) {
  const ScreenElementReading r = root.read();
  std::string frame;
  if (r.frame) {
    const auto whole = [](double v) {
      if (!std::isfinite(v)) return 0LL;
      return static_cast<long long>(std::clamp(std::trunc(v), -9e18, 9e18));
    };
    frame =
        fmt::format("{},{},{},{}", whole(r.frame->x), whole(r.frame->y), whole(r.frame->width), whole(r.frame->height));
  }
  return fmt::format("{}|{}|{}", r.label, frame, root.children().size());
}

}  // namespace zorvik::screen
